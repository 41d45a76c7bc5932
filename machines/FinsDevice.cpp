/*
 * Moves data blocks between a PLC and the data memory over FINS, in 16-bit words. For a read,
 * readBlock() fills a scratch buffer and storeBlock() cuts it into item images; for a write,
 * encodeBlock() lays the item images out as words with a flag for each word built, and
 * writeBlock() sends the flagged runs. Both directions step through the items with itemSpan() and
 * mirror each other's byte order, so a change to one side needs the same change on the other. They
 * share client_, which openLink() sets and closeLink() drops; without it a read or write reports a
 * lost link.
 */
#include "machines/FinsDevice.h"

#include <algorithm>

#include "core/Log.h"
#include "data/DataBlock.h"
#include "machines/DeviceSettings.h"
#include "machines/WordLayout.h"
#include "machines/fins/FinsClient.h"

namespace vexo {

namespace {

uint8_t lo(uint16_t w) { return static_cast<uint8_t>(w & 0xFF); }
uint8_t hi(uint16_t w) { return static_cast<uint8_t>(w >> 8); }

// The library's texts are kept to 255 characters in the failure text.
std::string limited(std::string text) {
    if (text.size() > 255) text.resize(255);
    return text;
}

// An end code is the PLC's answer to a request it would not serve: the link stands.
IoResult requestFailed(const std::string& text, int status) {
    // The address, range and no-words codes concern the request itself, so they too leave the link
    // standing; what remains is treated as a broken connection.
    if (status >= fins::kEndCode || status == fins::kBadAddress || status == fins::kAddressRange ||
        status == fins::kNoWords)
        return IoResult::refused(text);
    return IoResult::lost(text);
}

}  // namespace

FinsDevice::FinsDevice(std::string id, FinsParams params, DeviceContext context)
    : PollingDevice(std::move(id), std::move(context)), params_(std::move(params)) {
    // A dead PLC is tried again once a second, not on every poll.
    setReconnectPause(std::chrono::milliseconds(1000));
}

// Shut down here, while client_ and this class's overrides still exist; in the base destructor
// client_ would already be destroyed and virtual calls would no longer reach this class.
FinsDevice::~FinsDevice() { shutdown(); }

std::shared_ptr<IDevice> FinsDevice::create(const std::string& id, const DeviceSettings& settings,
                                            const DeviceContext& context) {
    return std::make_shared<FinsDevice>(id, FinsParams::fromSettings(settings), context);
}

int FinsDevice::getDataTypeSize(int type) const { return wordsPerValue(type); }

// Words an item occupies in its block. A count of 0 or less still takes the room of one value, so
// the items after it keep their place.
int FinsDevice::itemSpan(int type, int count) { return wordsPerValue(type) * std::max(count, 1); }

int FinsDevice::effectivePort() const { return params_.port <= 0 ? fins::kDefaultPort : params_.port; }

std::vector<uint8_t> FinsDevice::imageFromWords(int type, int bitEndian, int count, const uint16_t* w,
                                                size_t total, size_t offset) {
    std::vector<uint8_t> image;
    imageFromWords(type, bitEndian, count, w, total, offset, image);
    return image;
}

// Cuts one item's bytes out of the block's words. The image is cleared first and stays empty when
// the item starts past the end of the words or its type is not handled here, so nothing of the
// previous item remains in a reused buffer.
void FinsDevice::imageFromWords(int type, int bitEndian, int count, const uint16_t* w, size_t total, size_t offset,
                                std::vector<uint8_t>& image) {
    image.clear();
    auto two = [&image](uint8_t a, uint8_t b) {
        image.push_back(a);
        image.push_back(b);
    };
    switch (type) {
        case BOOL:
        case BYTE:
            // The whole low byte is kept even for a BOOL; the high byte is dropped.
            if (offset < total) image.push_back(lo(w[offset]));
            break;
        case WORD:
        case INT:
        case DATE:
            if (offset < total) {
                // The word 0x1234 becomes the bytes 34 12 with order 1 and 12 34 with order 0.
                if (bitEndian == 1)
                    two(lo(w[offset]), hi(w[offset]));
                else
                    two(hi(w[offset]), lo(w[offset]));
            }
            break;
        case DWORD:
        case TIME:
        case TIME_OF_DAY:
            // Both words must lie inside the block; a value cut off at the end gives an empty
            // image instead of half a number.
            if (offset + 1 < total) {
                // Order 1: the first word is the low word; order 0: the high word.
                uint16_t low = bitEndian == 1 ? w[offset] : w[offset + 1];
                uint16_t high = bitEndian == 1 ? w[offset + 1] : w[offset];
                // Order only decides which word is the low one; the image is low byte first either
                // way. Words 0x5678, 0x1234 with order 1 and 0x1234, 0x5678 with order 0 both give
                // 78 56 34 12.
                two(lo(low), hi(low));
                two(lo(high), hi(high));
            }
            break;
        case ARRAY: {
            // One element per word, from the item's own first word.
            size_t n = offset < total ? std::min<size_t>(static_cast<size_t>(std::max(count, 1)), total - offset) : 0;
            for (size_t i = 0; i < n; ++i) {
                uint16_t v = w[offset + i];
                if (bitEndian == 1) {
                    image.push_back(lo(v));
                    image.push_back(hi(v));
                } else {
                    image.push_back(hi(v));
                    image.push_back(lo(v));
                }
            }
            break;
        }
        default:
            break;
    }
}

// The reverse of imageFromWords(). For a handled type, an image of unexpected size gives zero
// words of the usual number, not an empty result, so encodeBlock() still marks them as built; only
// an unhandled type gives no words.
std::vector<uint16_t> FinsDevice::wordsFromImage(int type, int bitEndian, int count, const std::vector<uint8_t>& raw) {
    // The first argument is the low byte; the order cases below choose which image byte goes
    // there.
    auto word = [](uint8_t first, uint8_t second) { return static_cast<uint16_t>(first | (second << 8)); };
    switch (type) {
        case BOOL:
            // Only bit 0 counts here, so an image byte of 2 is written as 0.
            return {static_cast<uint16_t>(!raw.empty() && (raw[0] & 1u) ? 1 : 0)};
        case BYTE:
            return {static_cast<uint16_t>(raw.size() == 1 ? raw[0] : 0)};
        case WORD:
        case INT:
        case DATE:
            // The read's byte order, so an unchanged value goes back unchanged.
            if (raw.size() != 2) return {0};
            return {bitEndian == 1 ? word(raw[0], raw[1]) : word(raw[1], raw[0])};
        case DWORD:
        case TIME:
        case TIME_OF_DAY: {
            if (raw.size() != 4) return {0, 0};
            uint16_t low = word(raw[0], raw[1]), high = word(raw[2], raw[3]);
            return bitEndian == 1 ? std::vector<uint16_t>{low, high} : std::vector<uint16_t>{high, low};
        }
        case ARRAY: {
            std::vector<uint16_t> out(static_cast<size_t>(std::max(count, 1)), 0);
            // Stops at the last complete byte pair; elements the image does not reach stay 0.
            // Three bytes with count 2 fill the first word and leave the second 0.
            for (size_t i = 0; i < out.size() && 2 * i + 1 < raw.size(); ++i)
                out[i] = bitEndian == 1 ? word(raw[2 * i], raw[2 * i + 1]) : word(raw[2 * i + 1], raw[2 * i]);
            return out;
        }
        default:
            return {};
    }
}

// A failed connect destroys only the new local client and leaves client_ as it was.
IoResult FinsDevice::openLink(bool quiet) {
    const int port = effectivePort();
    if (!quiet) {
        VLOG_INFO << "FINS Connecting to: " << params_.ip << " Port: " << port;
    }
    // Connected outside the handle lock: a write pass meanwhile fails at once.
    auto client = std::make_unique<fins::Client>();
    int rc = client->connect(params_.ip, static_cast<uint16_t>(port));
    if (rc != fins::kOk) {
        return IoResult::lost("FINS connection failed to  " + params_.ip + ":" + std::to_string(params_.port) +
                              " Error: " + limited(client->describe(rc)));
    }
    // The lock covers just the hand-over. The node numbers are read before the move, since the
    // local pointer is null afterwards.
    auto lock = lockHandle();
    localNode_ = client->localNode();
    remoteNode_ = client->remoteNode();
    client_ = std::move(client);
    return IoResult::ok();
}

void FinsDevice::onConnected() {
    VLOG_INFO << "FINS connected";
    VLOG_DEBUG << "FINS nodes: PLC " << static_cast<int>(remoteNode_) << ", gateway " << static_cast<int>(localNode_);
}

// Destroys the client; reads and writes then fail as not connected until openLink() succeeds
// again. No lock is taken here, unlike in openLink().
void FinsDevice::closeLink() { client_.reset(); }

IoResult FinsDevice::readBlock(const PolledBlock& polled, BlockBuffer& scratch) {
    const DataBlock& block = *polled.block;
    const int size = block.getSize();
    const std::string db = block.getDb();
    std::string why;
    auto address = fins::parseAddress(db, &why);
    // Address and range are checked before the client is looked at, so a wrongly configured block
    // is reported as refused even while no link is open.
    int rc = address ? fins::checkRange(*address, static_cast<size_t>(std::max(size, 0)), &why) : fins::kBadAddress;
    if (rc != fins::kOk)
        return IoResult::refused("FINS Reading error to DB" + db + " Result code: " + fins::errorText(rc) + " (" +
                                 why + ")");
    if (!client_) return IoResult::lost("FINS Reading error to DB" + db + " Result code: " + fins::errorText(fins::kNotConnected));
    rc = client_->readWords(*address, scratch.words, static_cast<size_t>(size));
    if (rc != fins::kOk)
        return requestFailed("FINS Reading error to DB" + db + " Result code: " + client_->describe(rc), rc);
    // The count is set only after a successful read; storeBlock() takes it as the limit of valid
    // words.
    scratch.count = size;
    return IoResult::ok();
}

bool FinsDevice::storeBlock(const PolledBlock& polled, const BlockBuffer& scratch) {
    // Kept per thread, so its memory is reused from item to item and from poll to poll.
    thread_local std::vector<uint8_t> image;
    bool changed = false;
    size_t offset = 0;
    const size_t total = static_cast<size_t>(scratch.count);
    for (const auto& item : polled.items) {
        const int type = item->getType();
        const int count = item->getCount();
        imageFromWords(type, item->getBitEndian(), count, scratch.words.data(), total, offset, image);
        // Every item is stored, even after a change has been found; the flag only gathers the
        // results.
        if (item->setRaw(image)) changed = true;
        // The offset moves on even when the image came out empty, so one unhandled item does not
        // shift the ones after it. With one word for a WORD and two for a DWORD, a WORD, a DWORD
        // and an INT of count 1 start at words 0, 1 and 3.
        offset += static_cast<size_t>(itemSpan(type, count));
    }
    return changed;
}

void FinsDevice::encodeBlock(const DataBlock& block, BlockBuffer& image) {
    // The items lie where the read takes them; a word no item builds (a STRING, the
    // rest of an item with a count above 1) is not written (bytes[i] stays 0).
    const size_t size = static_cast<size_t>(std::max(block.getSize(), 0));
    image.words.assign(size, 0);
    // Here bytes holds no data: bytes[i] is 1 when an item built words[i], which tells a real 0
    // from a gap.
    image.bytes.assign(size, 0);
    image.count = static_cast<int>(size);
    const bool debug = logEnabled(logDEBUG);
    size_t offset = 0;
    for (const auto& item : block.getItems()) {
        const int type = item->getType();
        const int count = item->getCount();
        auto words = wordsFromImage(type, item->getBitEndian(), count, item->getRaw());
        // Words beyond the block's size are dropped, so an item reaching over the end is written
        // only in part.
        for (size_t i = 0; i < words.size() && offset + i < size; ++i) {
            image.words[offset + i] = words[i];
            image.bytes[offset + i] = 1;
        }
        if (debug && !words.empty()) {
            VLOG_DEBUG << "FINS Writing Data ID: " << item->getName() << " Result: " << item->toString();
        }
        // Steps by the item's full span, not by the words built. In a block of 4 words, a WORD of
        // count 2 followed by a DWORD gives the flags 1, 0, 1, 1.
        offset += static_cast<size_t>(itemSpan(type, count));
    }
}

// Runs are sent in turn and the first failure ends the write, so the words of earlier runs may
// already be in the PLC when an error is returned.
IoResult FinsDevice::writeBlock(const DataBlock& block, const BlockBuffer& image) {
    const std::string db = block.getDb();
    std::string why;
    auto address = fins::parseAddress(db, &why);
    int rc = address ? fins::checkRange(*address, image.words.size(), &why) : fins::kBadAddress;
    if (rc == fins::kOk && std::find(image.bytes.begin(), image.bytes.end(), 1) == image.bytes.end()) {
        // Nothing to write is a failure: the block stays modified instead of being
        // reported as written.
        rc = fins::kNoWords;
        why = "no item of the block gives a word to write";
    }
    if (rc != fins::kOk)
        return IoResult::refused("FINS writeRegisters error: " + fins::errorText(rc) + " (" + why + ")");
    if (!client_) return IoResult::lost("FINS writeRegisters error: " + fins::errorText(fins::kNotConnected));
    // One request per run of consecutive words that items build.
    for (size_t i = 0; i < image.words.size();) {
        if (!image.bytes[i]) {
            ++i;
            continue;
        }
        // The flag at i is set, so end passes i at least once and the outer loop moves on. Flags
        // 1, 0, 1, 1 give two requests: one word at offset 0 and two words at offset 2.
        size_t end = i;
        while (end < image.words.size() && image.bytes[end]) ++end;
        fins::Address start = *address;
        // The run's index is added to the block's first word: a block at word 100 sends the run at
        // index 2 to word 102.
        start.word += static_cast<uint32_t>(i);
        rc = client_->writeWords(start, image.words.data() + i, end - i);
        if (rc != fins::kOk) return requestFailed("FINS writeRegisters error: " + client_->describe(rc), rc);
        i = end;
    }
    return IoResult::ok();
}

}  // namespace vexo
