/*
 * Reads the gateway's XML settings file into the running managers and applies, edits and returns
 * that file, while a second, typed key/value store lives in memory under its own lock. At start-up
 * load() checks the bounds and then runs the section readers in a fixed order, because data blocks
 * need both the configuration counts and the devices. A received configuration takes the same
 * readers through applyConfiguration(), which pauses the main loop with ConfigurationGate, merges
 * section by section into the stored document and saves only after the devices have started, or
 * goes back to the stored settings. The single-entry editors load the file, change one node and
 * replace the file atomically.
 */
#include "app/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <pugixml.hpp>

#include "admin/SystemManager.h"
#include "app/AppManager.h"
#include "app/StopSignal.h"
#include "core/ConfigManager.h"
#include "core/DeviceIds.h"
#include "core/FileWrite.h"
#include "core/Log.h"
#include "core/PackedText.h"
#include "core/Paths.h"
#include "core/StringUtils.h"
#include "data/Data.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "data/ExpressionManager.h"
#include "data/MaintenanceManager.h"
#include "data/ProductionManager.h"
#include "link/CommandWsDebug.h"
#include "link/QueueManager.h"
#include "link/QueueMemory.h"
#include "link/QueueSQlite.h"
#include "machines/DeviceManager.h"

namespace vexo {

namespace fs = std::filesystem;

namespace {

// Thin functions around the stream macros, so the code below hands over one finished string per
// log line.
void logError(const std::string& t) { VLOG_ERROR << t; }
void logWarning(const std::string& t) { VLOG_WARNING << t; }
void logInfo(const std::string& t) { VLOG_INFO << t; }
void logDebug(const std::string& t) { VLOG_DEBUG << t; }

// Entry types whose values are secrets: never logged, masked in the settings
// text sent to the server.
bool isSecretType(const std::string& type) {
    // Masking in getSettingsXml, restoring in restoreMaskedSecrets and the log line of
    // updateNetworkAdapter all ask this function, so a new secret type needs adding here and
    // nowhere else in that chain.
    return type == "PASSWORD" || type == "WIFIPASSWORD" || type == "MODEM_PIN" ||
           type == "VPN_ADMIN_PASSWORD";
}

// Written in place of a secret on the way out and recognised as "unchanged" on the way back in;
// both directions must use this same constant.
const char* const kMask = "****";

// pugixml gives an empty string for a null node or an element without text, so callers need no
// null check.
std::string text(const pugi::xml_node& node) { return node.child_value(); }

// A missing attribute and an empty one both come back as an empty string and cannot be told apart
// here.
std::string attr(const pugi::xml_node& node, const char* name) {
    return node.attribute(name).value();
}

// Gives a null node when the root has another name. Look-ups on a null node give null nodes again,
// so the section loops then simply run zero times.
pugi::xml_node settingsRoot(const pugi::xml_document& doc) { return doc.child("settings"); }

// The type code of a type text, remembering the last text: the items of a block
// mostly share one type, so most look-ups are one comparison.
class TypeCodes {
public:
    // A negative code means an unknown type to the callers. The result is remembered for unknown
    // types too, so a run of the same unknown text costs one look-up.
    int operator()(const char* typeText) {
        if (known && last == typeText) return code;
        last = typeText;
        code = dataTypeFromName(last);
        known = true;
        return code;
    }

private:
    std::string last;
    int code = -1;
    // Needed because the remembered text starts out empty: without the flag a first item with an
    // empty type would match it and get the initial code with no look-up made.
    bool known = false;
};

// The attributes of one data element the memory reader uses, read in one pass over
// the element's attributes (the first of a repeated name counts, as a look-up by
// name finds it).
struct ItemAttributes {
    // The pointers lead into the XML document, so they hold only while that document lives and the
    // attributes stay unchanged. The empty string as default spares the reader a null check for a
    // missing attribute.
    const char* type = "";
    const char* name = "";
    const char* size = "";
    const char* bitEndian = "";
    const char* compress = "";
    const char* expression = "";
    const char* description = "";
    // These two stay attribute handles because the reader converts them to numbers with a default;
    // an unset handle yields that default.
    pugi::xml_attribute millis;
    pugi::xml_attribute index;

    explicit ItemAttributes(const pugi::xml_node& d) {
        // A field alone cannot tell "not seen yet" from "present but empty", so each text has its
        // own flag. For name="" followed by name="x" the first one counts and the name stays
        // empty.
        bool seenType = false, seenName = false, seenSize = false, seenBitEndian = false, seenCompress = false,
             seenExpression = false, seenDescription = false;
        auto take = [](bool& seen, const char*& field, const pugi::xml_attribute& a) {
            if (seen) return;
            seen = true;
            field = a.value();
        };
        for (pugi::xml_attribute a = d.first_attribute(); a; a = a.next_attribute()) {
            const char* n = a.name();
            // The nine names start with nine different letters, so at most one string comparison
            // is made per attribute. A new attribute that shares a first letter needs a second
            // test inside that case.
            switch (n[0]) {
                case 't': if (std::strcmp(n, "type") == 0) take(seenType, type, a); break;
                case 'n': if (std::strcmp(n, "name") == 0) take(seenName, name, a); break;
                case 's': if (std::strcmp(n, "size") == 0) take(seenSize, size, a); break;
                case 'b': if (std::strcmp(n, "bitendian") == 0) take(seenBitEndian, bitEndian, a); break;
                case 'c': if (std::strcmp(n, "compress") == 0) take(seenCompress, compress, a); break;
                case 'e': if (std::strcmp(n, "expression") == 0) take(seenExpression, expression, a); break;
                case 'd': if (std::strcmp(n, "description") == 0) take(seenDescription, description, a); break;
                // An attribute handle is false until it is assigned, so it serves as its own
                // "seen" flag.
                case 'm': if (!millis && std::strcmp(n, "millis") == 0) millis = a; break;
                case 'i': if (!index && std::strcmp(n, "index") == 0) index = a; break;
                default: break;
            }
        }
    }
};

// Only a regular file is read as settings: a directory or a device file in its place
// is refused before the XML parser sees it.
bool isRegularSettingsFile(const std::string& path) {
    // The overload with an error code does not throw: a path that cannot be examined ends up in
    // the same refusal as a directory. Symbolic links are followed, so a link to a regular file is
    // accepted.
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return true;
    logError("Settings file is not a regular file: " + path);
    return false;
}

// The counts of the configuration section that size built-in blocks (ALARMS_COUNT,
// TIMERS_COUNT).
bool configurationCountsWithinBounds(const pugi::xml_node& root) {
    pugi::xml_node conf = root.child("configuration");
    // Stops at the first entry that checkLoadBound refuses. Nothing has been applied by then.
    for (pugi::xml_node c = conf.child("config"); c; c = c.next_sibling("config"))
        if (!ConfigManager::checkLoadBound(attr(c, "type"), text(c))) return false;
    return true;
}

// The "size" of every item the memory section builds: each within the item bound of
// the data memory, and all of them together within Settings::kMaxTotalItemCount. The
// widest value of any device takes 16 units and a STRING adds 2, so a block within the
// total never passes the int range of its size. A size that is no number (read as 1
// with its own line) or negative (the item is skipped with its own line) is left to
// the memory reader.
bool itemSizesWithinBounds(const pugi::xml_node& root) {
    static_assert(Settings::kMaxTotalItemCount * 18 < INT_MAX);
    long long total = 0;
    pugi::xml_node memory = root.child("memory");
    TypeCodes typeCode;
    for (pugi::xml_node b = memory.child("datablock"); b; b = b.next_sibling("datablock")) {
        for (pugi::xml_node d = b.child("data"); d; d = d.next_sibling("data")) {
            // The memory reader skips items of unknown type, so their sizes build nothing and must
            // not count towards the total.
            if (typeCode(d.attribute("type").value()) < 0) continue;
            const char* const sizeText = d.attribute("size").value();
            // A missing or empty size means one item, the same default that readMemorySection
            // uses.
            long long size = 1;
            if (*sizeText != '\0') {
                // strtoll reports overflow through errno but does not reset it, so an old ERANGE
                // would otherwise be taken for this number's. Trailing text is ignored: "12abc"
                // reads as 12.
                errno = 0;
                char* end = nullptr;
                size = std::strtoll(sizeText, &end, 10);
                if (end == sizeText) size = 1;
                else if (errno == ERANGE && size > 0) size = LLONG_MAX;
            }
            if (size < 0) continue;
            // The single bound is tested before adding, so an overflowing size such as LLONG_MAX
            // never enters the sum and the sum itself cannot overflow.
            const bool tooLarge = size > kMaxItemCount;
            // A size of 0 still counts as one item. An item with size 0, one with size 5 and one
            // without a size add up to 1 + 5 + 1 = 7.
            if (!tooLarge) total += std::max(size, 1LL);
            if (tooLarge || total > Settings::kMaxTotalItemCount) {
                logError("Data " + textForLog(attr(d, "name")) + " of block " + textForLog(attr(b, "id")) +
                         ": size " + textForLog(sizeText) + " refused " +
                         (tooLarge ? "(allowed up to " + std::to_string(kMaxItemCount) + ")"
                                   : "(the sizes of all items add up to more than " +
                                         std::to_string(Settings::kMaxTotalItemCount) + ")") +
                         "; the settings are not loaded");
                return false;
            }
        }
    }
    return true;
}

// What must hold before anything of a configuration is built: every count and size
// that sizes it lies within its bound (one ERROR line names the key otherwise).
bool countsWithinBounds(const pugi::xml_document& doc) {
    using Check = bool (*)(const pugi::xml_node& root);
    // Run in this order until the first failure, so a configuration with several excesses is
    // refused for the first one found. A further bound belongs in this table, which serves both
    // load() and applyConfiguration().
    static const Check checks[] = {&configurationCountsWithinBounds, &itemSizesWithinBounds};
    for (Check check : checks)
        if (!check(settingsRoot(doc))) return false;
    return true;
}

// A stop requested (SIGINT) while a long configuration is read ends the reading.
bool loadInterrupted() {
    // Asked once per device, block, item and expression, before the entry is built, so a stop
    // takes effect between two entries and not in the middle of one.
    if (!stopRequested()) return false;
    logInfo("Reading the settings stopped: the program is stopping.");
    return true;
}

std::string readWholeFile(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    // Success means that the file could be opened; an empty file gives ok = true together with an
    // empty string.
    ok = static_cast<bool>(in);
    if (!ok) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes the file through a temporary file in the same directory and an atomic
// rename, so a reader never sees a half-written settings file and no fixed name
// in a shared directory is ever used.
bool writeFileAtomically(const std::string& path, const std::string& content) {
    fs::path target(path);
    fs::path dir = target.parent_path();
    // A bare file name has no parent part, and the temporary file must then go into the current
    // directory.
    if (dir.empty()) dir = ".";
    // For /opt/app/settings.xml the pattern is /opt/app/.settings.xml.XXXXXX. The directory must
    // be the target's own, because a rename is atomic only within one file system.
    std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    // mkstemp writes the chosen name over the six X characters, so it needs a writable buffer that
    // ends in a null byte.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    // mkstemp creates its file for the owner alone. An existing target hands its permission bits
    // on to the new file, and a target that does not exist yet gets 0640.
    mode_t mode = 0640;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    ::fchmod(fd, mode);
    bool ok = writeAllBytes(fd, content.data(), content.size());
    // The content has to reach the disk before the rename makes it visible; otherwise a power cut
    // could leave the final name on an empty or partial file.
    if (ok && ::fsync(fd) != 0) ok = false;
    // Some file systems report a failed write only at close, so this result counts too. The
    // descriptor is closed on failure as well.
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(name.data(), path.c_str()) != 0) ok = false;
    // After any failure the temporary file is removed, and the target still holds its previous
    // content.
    if (!ok) ::unlink(name.data());
    return ok;
}

// With these flags pugixml indents the text with the given string and puts an XML declaration in
// front when the document has none.
std::string serialize(const pugi::xml_document& doc, const char* indent) {
    std::ostringstream out;
    doc.save(out, indent, pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

// Appends deep copies of the received entries of one section to the stored one.
void appendEntries(pugi::xml_node storedSection, const pugi::xml_node& receivedSection,
                   const char* entryName) {
    // The copies go behind the entries the stored section still has, in their received order. The
    // stored section must exist, which is why applySections passes it through childOrCreate.
    for (pugi::xml_node e = receivedSection.child(entryName); e; e = e.next_sibling(entryName)) {
        storedSection.append_copy(e);
    }
}

// Returns the first child of that name, so an existing section is reused and never doubled.
pugi::xml_node childOrCreate(pugi::xml_node parent, const char* name) {
    pugi::xml_node n = parent.child(name);
    if (!n) n = parent.append_child(name);
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// ConfigurationGate

ConfigurationGate& ConfigurationGate::instance() {
    // The main loop and a thread that applies a configuration must meet at the same gate, hence
    // one object for the process. Its first construction is thread-safe in C++.
    static ConfigurationGate gate;
    return gate;
}

// Never waits for the gate to open. When it is closed the guard simply stays unacquired, and its
// holder has to check that and skip the pass.
ConfigurationGate::CycleGuard::CycleGuard(ConfigurationGate& gate) : gate_(gate) {
    std::lock_guard<std::mutex> lock(gate_.mutex_);
    if (!gate_.closed_) {
        ++gate_.running_;
        acquired_ = true;
    }
}

ConfigurationGate::CycleGuard::~CycleGuard() {
    // A guard that was turned away was not counted, so counting it down here would let close()
    // succeed while another pass still runs.
    if (!acquired_) return;
    std::lock_guard<std::mutex> lock(gate_.mutex_);
    // Only an apply that closed the gate waits for the pass to end.
    if (--gate_.running_ == 0 && gate_.closed_) gate_.idle_.notify_all();
}

// Returns true with the gate closed and no pass running, or false with the gate open again after
// the time is up. Each successful call needs a later open(). A gate that is already closed does
// not hold back a second caller; applyConfiguration keeps callers apart with its own mutex.
bool ConfigurationGate::close(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Set before the wait so that no new pass can start meanwhile. With two passes running, a
    // third guard is turned away, the count falls from 2 to 0, and the last one out wakes this
    // wait.
    closed_ = true;
    if (!idle_.wait_for(lock, wait, [this] { return running_ == 0; })) {
        // The gate must not stay shut after a timeout, or the main loop would be kept out with
        // nobody left to open it.
        closed_ = false;
        return false;
    }
    return true;
}

// No notification is needed: guards do not wait for an open gate, they find it open at their next
// try.
void ConfigurationGate::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
}

// The answer can be outdated as soon as the lock is released. Work that must not overlap an apply
// needs a CycleGuard.
bool ConfigurationGate::isClosed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

// ---------------------------------------------------------------------------
// Settings: singleton and path

const std::string& settingsPath() {
    // Worked out at the first call and then kept, so the returned reference stays valid for the
    // rest of the run.
    static const std::string path = normalizePath(getExecutableDirectory()) + "/settings.xml";
    return path;
}

// The typed store starts empty; nothing is read from disk here.
Settings::Settings() { clear(); }

std::shared_ptr<Settings> Settings::getInstance() {
    static std::shared_ptr<Settings> instance = std::make_shared<Settings>();
    return instance;
}

// Returns a copy, because a reference to path_ could change under the caller once the lock is
// released.
std::string Settings::getPath() const {
    std::lock_guard<std::mutex> lock(pathMutex_);
    if (!path_.empty()) return path_;
    return settingsPath();
}

// An empty path removes the override, and getPath() then falls back to the file beside the
// executable.
void Settings::setPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(pathMutex_);
    path_ = path;
}

// ---------------------------------------------------------------------------
// Checks on settings text

bool Settings::isSafeName(const std::string& name) {
    // Uses the same rule as the network side, so a name accepted from the settings is one that
    // SystemManager accepts as well.
    return SystemManager::isValidAdapterName(name);
}

// Refuses quotes, shell characters, control characters and parent-directory steps. Spaces,
// absolute paths and UTF-8 bytes pass; whether the file exists is not looked at.
bool Settings::isSafePath(const std::string& path) {
    if (path.empty()) return false;
    static const std::string forbidden = "'\"`$;&|<>(){}*?!\\";
    // Read as unsigned because a plain char may be negative: the bytes of an accented letter would
    // then fall below 0x20 and be refused as control characters.
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) return false;
        if (forbidden.find(static_cast<char>(c)) != std::string::npos) return false;
    }
    // Whole path components are compared, so "data/../q.db" is refused while "data/a..b.db"
    // passes.
    for (const auto& part : fs::path(path)) {
        if (part == "..") return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Loading

bool Settings::load() {
    LogBatchScope logBatch;  // two lines per item: written in large pieces, not one by one
    const std::string path = getPath();
    logInfo("Reading configuration data from: " + path);
    // With the error code the existence test does not throw; a path that cannot be examined is
    // reported as not found.
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        logError("Could not find Settings file in path: " + path);
        return false;
    }
    if (!isRegularSettingsFile(path)) return false;
    pugi::xml_document doc;
    pugi::xml_parse_result result = doc.load_file(path.c_str());
    if (!result) {
        logError(std::string("Could not parse Settings file! ") + result.description());
        return false;
    }
    // A wrong root is reported but does not fail the load: the section look-ups below find
    // nothing, and the readers still clear their managers and create the built-in entries.
    if (!settingsRoot(doc)) {
        logError(std::string("Settings file root element is \"") + doc.document_element().name() +
                 "\", not settings: every section takes its defaults.");
    }
    // Comes before the readers because they stop devices and clear blocks at once; a refusal at
    // this point has changed nothing.
    if (!countsWithinBounds(doc)) return false;
    // The order matters: the configuration supplies the counts for the built-in blocks, and a data
    // block is dropped when its device is not registered yet. The first reader that returns false
    // ends the chain. The devices are not initialised here, unlike in applySections.
    return readNetworkSection(doc) && readConfigurationSection(doc) &&
           readDevicesSection(doc, false) && readQueuesSection(doc) && readMemorySection(doc) &&
           readExpressionsSection(doc) && readMaintenancesSection(doc);
}

bool Settings::readNetworkSection(const pugi::xml_document& doc) {
    pugi::xml_node system = settingsRoot(doc).child("system");
    for (pugi::xml_node net = system.child("network"); net; net = net.next_sibling("network")) {
        NetworkAdapterSettings rec;
        rec.name = attr(net, "adapter");
        // Automatic addressing is the default, so an adapter entry without a DHCP key uses it.
        rec.dhcp = 1;
        for (pugi::xml_node c = net.child("config"); c; c = c.next_sibling("config")) {
            const std::string type = attr(c, "type");
            const std::string value = text(c);
            // The comparison is exact: "True" turns DHCP on, and other text turns it off.
            if (type == "DHCP") rec.dhcp = (value == "True") ? 1 : 0;
            else if (type == "IP") rec.IP = value;
            else if (type == "GW") rec.GW = value;
            else if (type == "DNS") rec.DNS = value;
            else if (type == "WIFISSID") rec.WIFISSID = value;
            else if (type == "WIFIPASSWORD") rec.WIFIPASSWORD = value;
        }
        // A refused name costs only this adapter; the loop goes on and the section still counts as
        // read.
        if (!isSafeName(rec.name)) {
            logError("Refused network adapter name: \"" + rec.name + "\"");
            continue;
        }
        SystemManager::getInstance()->setNetworkConfiguration(rec);
    }
    return true;
}

bool Settings::readConfigurationSection(const pugi::xml_document& doc) {
    auto cm = ConfigManager::getInstance();
    pugi::xml_node conf = settingsRoot(doc).child("configuration");
    for (pugi::xml_node c = conf.child("config"); c; c = c.next_sibling("config")) {
        const std::string key = attr(c, "type");
        const std::string value = text(c);
        // Handled apart from the general keys because it is stored encrypted. A serial number
        // already set is kept, so the first valid one wins, and the unfilled placeholder text is
        // passed over.
        if (key == "SERIAL_NUMBER") {
            if (!cm->getSerialNumber().empty() || value == "{SERIAL_NUMBER}") continue;
            try {
                // The value is base64 text around AES data, so it is decoded first and decrypted
                // second. An exception from either step ends the reading with false.
                std::string serial = aesDecrypt(base64Decode(value));
                cm->setSerialNumber(serial);
            } catch (...) {
                logError("Invalid serial number: " + value);
                return false;
            }
            continue;
        }
        // Entries are applied in file order, so a key that appears twice is applied twice, the
        // later one last.
        cm->applyConfigKey(key, value);
    }
    // The decrypted serial number is the gateway's credential: never in clear.
    logInfo(std::string("SERIAL NUMBER: ") + (cm->getSerialNumber().empty() ? "" : kMask));
    return true;
}

bool Settings::readDevicesSection(const pugi::xml_document& doc, bool reload) {
    auto dm = DeviceManager::getInstance();
    // The old devices are stopped before new ones are created from the entries below. The reload
    // flag is handed on, so that stopping and reading agree on what kind of run this is.
    dm->stopAll(reload);
    std::vector<std::string> seen;
    pugi::xml_node devices = settingsRoot(doc).child("devices");
    for (pugi::xml_node d = devices.child("device"); d; d = d.next_sibling("device")) {
        DeviceConfig cfg;
        cfg.type = attr(d, "type");
        cfg.id = attr(d, "id");
        cfg.alias = attr(d, "alias");
        // On a reload the devices with these ids stay as they are, so their entries must not
        // create second ones. At start-up they are read like the rest.
        if (reload && device_ids::contains(device_ids::kKeptOnReload, cfg.id)) continue;
        if (loadInterrupted()) return false;
        if (cfg.id.empty()) {
            logError("Device entry of type \"" + cfg.type + "\" has no id; skipped.");
            continue;
        }
        pugi::xml_node conn = d.child("conn");
        for (pugi::xml_node c = conn.child("config"); c; c = c.next_sibling("config"))
            cfg.settings.add(attr(c, "type"), text(c));
        // Only warns. The entry is still created below, after the earlier one.
        if (std::find(seen.begin(), seen.end(), cfg.id) != seen.end()) {
            logWarning("Device id " + cfg.id + " is declared more than once; the later entry replaces the earlier one.");
        }
        seen.push_back(cfg.id);
        createDevice(std::move(cfg));
    }
    // Everything that talks to the server relies on device 001, so one is created when the section
    // declares none.
    if (!dm->getDevice("001")) dm->createServerLinkDevice();
    return true;
}

void Settings::createDevice(DeviceConfig config) {
    std::shared_ptr<IDevice> device = makeDevice(config);
    // An entry for which makeDevice gives nothing is left unregistered. Data blocks that name its
    // id are then skipped with their own log line in readMemorySection.
    if (!device) return;
    device->setAlias(config.alias);
    DeviceManager::getInstance()->registerDevice(config.id, device);
}

bool Settings::readQueuesSection(const pugi::xml_document& doc) {
    auto qm = QueueManager::getInstance();
    // The old queues are closed before the new ones are opened, since the new section may name the
    // same SQLite file again.
    qm->closeAll();
    bool fallback = false;
    const fs::path settingsDir = fs::path(getPath()).parent_path();
    pugi::xml_node queues = settingsRoot(doc).child("queues");
    for (pugi::xml_node q = queues.child("queue"); q; q = q.next_sibling("queue")) {
        const std::string type = attr(q, "type");
        // The name comes from "key", then "name", then the default "001". An entry with neither
        // attribute therefore becomes the default queue.
        std::string name = attr(q, "key");
        if (name.empty()) name = attr(q, "name");
        if (name.empty()) name = "001";
        std::shared_ptr<IQueue> queue;
        if (type == "QueueMemory") {
            queue = std::make_shared<QueueMemory>(name);
        } else if (type == "QueueSQlite") {
            std::string path = text(q);
            bool usable = false;
            if (!isSafePath(path)) {
                logError("Refused SQLITE queue path: \"" + path + "\"");
            } else {
                // A relative path is taken from the settings file's directory, so the
                // queue does not depend on the directory the program was started in.
                if (!fs::path(path).is_absolute() && !settingsDir.empty()) {
                    // With the settings in /opt/app/settings.xml, the path "data/q.db" becomes
                    // /opt/app/data/q.db.
                    path = (settingsDir / path).string();
                }
                auto sq = std::make_shared<QueueSQlite>(name, path);
                // A queue object whose database is not available is dropped here, which leads to
                // the memory queue below.
                if (sq->isAvailable()) {
                    queue = sq;
                    usable = true;
                }
            }
            if (!usable) {
                logError("Could not open SQLITE file at : " + text(q) + " reverting to memory queue.");
                // The replacement keeps the configured name, so code that asks for this queue by
                // name still finds one; its entries live in memory only.
                queue = std::make_shared<QueueMemory>(name);
                fallback = true;
            }
        }
        // Stays null for a queue type other than the two above, and such an entry is ignored.
        if (queue) qm->addQueue(name, queue);
    }
    // Queue 001 is also the one that takes the notice below, so it has to exist before that.
    if (!qm->getQueue("001")) qm->addDefaultMemoryQueue();
    if (fallback) {
        // One notice is queued however many queues fell back, so that the change shows outside the
        // local log too.
        if (auto q = qm->getQueue("001")) {
            CommandWsDebug cmd(formatString("Q%s", "001"), "Check QUEUE configuration");
            q->enqueue(cmd.getMessage());
        }
    }
    return true;
}

bool Settings::readMemorySection(const pugi::xml_document& doc) {
    auto data = DataManager::getInstance();
    auto cm = ConfigManager::getInstance();
    data->clearDataBlocks();
    if (cm->isSystemDatablockActive()) {
        data->createSystemBlock();
        auto sys = SystemManager::getInstance();
        // An online state reached earlier is set once more now that the SYSTEM block has been
        // created anew. When offline, nothing is done.
        if (sys->isOnline()) sys->setOnline(true);
    }
    // Both counts come from the configuration section, which must have been read by now. A count
    // of zero creates no block.
    if (cm->getAlarmsCount() > 0) data->createAlarmsBlock(cm->getAlarmsCount());
    if (cm->getTimersCount() > 0) data->createTimerBlocks(cm->getTimersCount());

    auto devices = DeviceManager::getInstance();
    // Shared by the search for a known type and by the item loop, so the type found by the first
    // is usually still remembered for the second.
    TypeCodes typeCode;
    pugi::xml_node memory = settingsRoot(doc).child("memory");
    for (pugi::xml_node b = memory.child("datablock"); b; b = b.next_sibling("datablock")) {
        const std::string id = attr(b, "id");
        std::string db = attr(b, "db");
        // "db" may be left out when it equals the id.
        if (db.empty()) db = id;
        const std::string name = attr(b, "name");
        const std::string deviceId = attr(b, "device");
        const std::string permissions = attr(b, "permissions");
        const std::string sendCondition = attr(b, "sendcondition");
        // pugixml accepts 1, t, T, y or Y as the first character for true; a missing attribute
        // means no history.
        const bool history = b.attribute("history").as_bool(false);

        if (loadInterrupted()) return false;
        if (id.empty()) {
            logError("Data block \"" + name + "\" has no id; skipped.");
            continue;
        }
        // The device section must already be built. The block keeps this device object, so blocks
        // have to be rebuilt whenever devices are replaced.
        auto device = devices->getDevice(deviceId);
        if (!device) {
            logError("Data block " + id + " refers to device \"" + deviceId +
                     "\", which does not exist; skipped.");
            continue;
        }

        // A block none of whose items has a known type would never be registered;
        // constructing it anyway would leave its execution-time item behind in the
        // SYSTEM block, so such a block is not built at all.
        bool anyKnown = false;
        for (pugi::xml_node d = b.child("data"); d; d = d.next_sibling("data")) {
            if (typeCode(d.attribute("type").value()) >= 0) {
                anyKnown = true;
                break;
            }
        }
        if (!anyKnown) continue;

        auto block = std::make_shared<DataBlock>(id, db, name, 0, device);
        // "W" makes the block writable, and "R" or nothing makes it read-only. Other text leaves
        // the value the block was constructed with.
        if (permissions == "W") block->setWritable(1);
        else if (permissions == "R" || permissions.empty()) block->setWritable(0);
        if (!sendCondition.empty()) block->setSendCondition(sendCondition);
        block->setHistory(history);

        for (pugi::xml_node d = b.child("data"); d; d = d.next_sibling("data")) {
            const ItemAttributes a(d);
            const int code = typeCode(a.type);
            // Skips the same items as itemSizesWithinBounds does; if the two tests differed, items
            // could be built whose sizes were never counted.
            if (code < 0) continue;
            const std::string itemName = a.name;
            // Large values were refused by countsWithinBounds before this reader ran, so only a
            // negative size is left to handle here.
            const int count = *a.size == '\0' ? 1 : stringToInt(a.size, "size element on DATA");
            if (count < 0) {
                logError("Data " + itemName + " of block " + id + ": size " + a.size +
                         " refused; item skipped.");
                continue;
            }
            if (loadInterrupted()) return false;
            // The result is 1 for a missing attribute or any text except exactly "LSB".
            const int bitEndian = std::strcmp(a.bitEndian, "LSB") == 0 ? 0 : 1;
            // Needs exactly "true", unlike the attributes read with as_bool, where "1" or "yes"
            // would do as well.
            const bool compress = std::strcmp(a.compress, "true") == 0;
            const std::string expression = a.expression;
            // Clamped to the 32-bit range rather than cut to its low bits.
            long long millis64 = a.millis.as_llong(0);
            // A value of 3000000000 becomes 2147483647; cutting it to 32 bits would have given
            // -1294967296, a negative time.
            const int millis = static_cast<int>(std::clamp<long long>(millis64, INT_MIN, INT_MAX));
            const int index = a.index.as_int(0);
            const std::string description = a.description;

            // The item must be in the block before its bits are read, because they are attached
            // through getData(itemName).
            block->addData(itemName, static_cast<DataType>(code), bitEndian, count, compress,
                           expression, millis, index, description);
            // Each child element describes one bit, whatever its tag is called. Text nodes between
            // the elements are passed over.
            for (pugi::xml_node bit = d.first_child(); bit; bit = bit.next_sibling()) {
                if (bit.type() != pugi::node_element) continue;
                const std::string bitName = attr(bit, "name");
                const int position = bit.attribute("position").as_int(0);
                const std::string forcedText = text(bit);
                // A '1' or a lower-case 't' anywhere in the text means true, so "1" and "true" do,
                // while "0", "false" and an empty text do not.
                const bool forcedValue = forcedText.find('1') != std::string::npos ||
                                         forcedText.find('t') != std::string::npos;
                const bool forced = bit.attribute("forced").as_bool(false);
                const int inputType = bit.attribute("inputtype").as_int(0);
                const std::string dataId = attr(bit, "dataid");
                // One input type number becomes two flags: 1 sets the first, 2 sets the second,
                // and other values set neither.
                if (auto item = block->getData(itemName)) {
                    item->addDataBit(bitName, position, forcedValue, forced, inputType == 1,
                                     inputType == 2, dataId);
                }
            }
            // Stands inside the item loop, so the same block is handed over again after each
            // accepted item, and a block whose items were all refused is never registered.
            data->addDataBlock(block);
        }
    }
    return true;
}

bool Settings::readExpressionsSection(const pugi::xml_document& doc) {
    auto em = ExpressionManager::getInstance();
    // The old expressions go first, so an id that is used again does not meet its predecessor.
    em->clear();
    pugi::xml_node exprs = settingsRoot(doc).child("expressions");
    for (pugi::xml_node e = exprs.child("expression"); e; e = e.next_sibling("expression")) {
        if (loadInterrupted()) return false;
        em->addExpression(attr(e, "id"), e.attribute("millis").as_int(0), attr(e, "cron"), text(e),
                          attr(e, "title"), attr(e, "description"));
    }
    // Started once, after the whole list is in place. An interrupted read returns before this
    // point.
    em->start();
    return true;
}

bool Settings::readMaintenancesSection(const pugi::xml_document& doc) {
    auto mm = MaintenanceManager::getInstance();
    // The list is rebuilt from the file on every read; a maintenance the section no longer names
    // is gone from the manager.
    mm->clear();
    pugi::xml_node ms = settingsRoot(doc).child("maintenances");
    for (pugi::xml_node m = ms.child("maintenance"); m; m = m.next_sibling("maintenance")) {
        mm->addMaintenance(attr(m, "id"), m.attribute("type").as_int(0),
                           m.attribute("target").as_double(0.0), m.attribute("timeout").as_int(0));
    }
    // Comes after the loop because it works on the complete set of entries added above.
    mm->loadMaintenances();
    return true;
}

// ---------------------------------------------------------------------------
// Stored file helpers

Settings::LoadError Settings::loadStored(pugi::xml_document& doc, const std::string& parsePrefix) {
    // Fills doc only when it returns None. A missing file and an unreadable one are told apart,
    // and anything that is not a regular file counts as unparsable. The prefix goes in front of
    // the parser's own description in the log.
    const std::string path = getPath();
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        logError("Could not find Settings file in path: " + path);
        return LoadError::Missing;
    }
    if (!isRegularSettingsFile(path)) return LoadError::Unparsable;
    pugi::xml_parse_result result = doc.load_file(path.c_str());
    if (!result) {
        logError(parsePrefix + result.description());
        return LoadError::Unparsable;
    }
    return LoadError::None;
}

bool Settings::saveStored(pugi::xml_document& doc, const char* indent) {
    // The indent is the caller's choice: applyConfiguration writes tabs, the single-entry editors
    // write two spaces.
    return writeFileAtomically(getPath(), serialize(doc, indent));
}

// ---------------------------------------------------------------------------
// Received configuration

void Settings::removeNodes(pugi::xml_document& doc, const std::string& xpath) {
    // The matches are collected in full before the first removal, so removing nodes does not
    // disturb the search. A malformed query would throw; the callers pass fixed texts.
    pugi::xpath_node_set nodes = doc.select_nodes(xpath.c_str());
    for (const auto& n : nodes) {
        pugi::xml_node node = n.node();
        if (node) node.parent().remove_child(node);
    }
}

namespace {

// Puts back the stored secret for every received entry that carries the mask the
// settings text was sent with, so that a configuration edited from that text keeps
// its passwords.
void restoreMaskedSecrets(const pugi::xml_document& stored, pugi::xml_document& received) {
    // Handles the configuration and device sections, the two places with secrets that
    // applySections reads. The system section of a received text is neither applied nor merged, so
    // the stored network passwords stay without any help from here.
    pugi::xml_node rroot = received.child("settings");
    pugi::xml_node sroot = stored.child("settings");
    for (pugi::xml_node c = rroot.child("configuration").child("config"); c;
         c = c.next_sibling("config")) {
        const std::string type = c.attribute("type").value();
        // Only the exact mask means "unchanged". Any other text is a new secret, and an empty one
        // clears it.
        if (!isSecretType(type) || std::string(c.child_value()) != kMask) continue;
        std::string value;
        for (pugi::xml_node s = sroot.child("configuration").child("config"); s;
             s = s.next_sibling("config")) {
            // The loop runs on after a match, so the last stored duplicate wins, just as the last
            // one applied is the one in effect.
            if (type == s.attribute("type").value()) value = s.child_value();
        }
        // Also runs when nothing was found: the value is then empty, so the mask itself never
        // becomes a password.
        c.text().set(value.c_str());
    }
    for (pugi::xml_node d = rroot.child("devices").child("device"); d; d = d.next_sibling("device")) {
        const std::string id = d.attribute("id").value();
        for (pugi::xml_node c = d.child("conn").child("config"); c; c = c.next_sibling("config")) {
            const std::string type = c.attribute("type").value();
            if (!isSecretType(type) || std::string(c.child_value()) != kMask) continue;
            std::string value;
            for (pugi::xml_node sd = sroot.child("devices").child("device"); sd;
                 sd = sd.next_sibling("device")) {
                // Devices are matched by id and then by entry type. A device that was renamed to a
                // new id does not get its old secret back.
                if (id != sd.attribute("id").value()) continue;
                for (pugi::xml_node sc = sd.child("conn").child("config"); sc;
                     sc = sc.next_sibling("config")) {
                    if (type == sc.attribute("type").value()) value = sc.child_value();
                }
            }
            c.text().set(value.c_str());
        }
    }
}

// The stored serial number and the stored server link are the gateway's identity
// and its way home: a received configuration never replaces them.
void dropIdentityEntries(pugi::xml_document& received) {
    pugi::xml_node rroot = received.child("settings");
    pugi::xml_node conf = rroot.child("configuration");
    for (pugi::xml_node c = conf.child("config"); c;) {
        // Fetched before the removal, because a removed node can no longer lead to its sibling.
        pugi::xml_node next = c.next_sibling("config");
        if (std::string(c.attribute("type").value()) == "SERIAL_NUMBER") conf.remove_child(c);
        c = next;
    }
    pugi::xml_node devices = rroot.child("devices");
    for (pugi::xml_node d = devices.child("device"); d;) {
        pugi::xml_node next = d.next_sibling("device");
        // Either test is enough, so a received device cannot take id 001 under another type, nor
        // bring in a second server link under another id.
        if (std::string(d.attribute("type").value()) == "WebSocketClientDevice" ||
            std::string(d.attribute("id").value()) == "001") {
            devices.remove_child(d);
        }
        d = next;
    }
}

// The running values of every general key, taken before a received configuration is
// applied. Keys that only the received configuration names would otherwise stay in
// effect after going back to the stored file (the stored file re-applies only its own
// keys).
using ConfigKeySnapshot = std::vector<std::pair<std::string, std::string>>;

ConfigKeySnapshot takeConfigKeySnapshot() {
    auto cm = ConfigManager::getInstance();
    // Numbers and flags become decimal text, true as "1" and false as "0", since applyConfigKey
    // takes text.
    auto n = [](long long v) { return std::to_string(v); };
    // A new general key that can be changed at run time needs a line here, or a failed
    // configuration would leave its value behind. The serial number is absent because a received
    // configuration cannot change it.
    return {
        {"LOG_LEVEL", n(ReportingLevel())},
        {"LOOP_SLEEP", n(cm->getLoopSleep())},
        {"INIT_SLEEP", n(cm->getInitSleep())},
        {"WIFI_CONNECT_SLEEP", n(cm->getWifiConnectSleep())},
        {"MIN_SEC_TO_SEND", n(cm->getMinSecToSend())},
        {"MIN_MILLISECONDS_EMERGENCY", n(cm->getMinMillisecondsEmergency())},
        {"MIN_MILLISECONDS_CYCLE", n(cm->getMinMillisecondsCycle())},
        {"CYCLE_FUNC_TYPE", n(cm->getCycleFuncType())},
        {"MAX_QUEUE", n(cm->getMaxQueue())},
        {"SYSTEM_DATABLOCK_SECONDS_TO_SEND", n(cm->getSystemDatablockSecondsToSend())},
        {"ALARMS_COUNT", n(cm->getAlarmsCount())},
        {"TIMERS_COUNT", n(cm->getTimersCount())},
        {"VEXOBOARD_START_OFFSET_MILLIS", n(cm->getBoardStartOffsetMillis())},
        {"VEXOBOARD_END_OFFSET_MILLIS", n(cm->getBoardEndOffsetMillis())},
        {"INPUT_OFFSET_MILLIS", n(cm->getInputOffsetMillis())},
        {"MODEM_INIT_SLEEP", n(cm->getModemInitSleep())},
        {"FILE_LOG_ACTIVE", n(cm->isFileLogActive())},
        {"PRODUCTION_ACTIVE", n(cm->isProductionActive())},
        {"SYSTEM_DATABLOCK_ACTIVE", n(cm->isSystemDatablockActive())},
        {"SIDE_POSITION_ACTIVE", n(cm->isSidePositionActive())},
        {"MODEM_APN", cm->getModemApn()},
        {"MODEM_PIN", cm->getModemPin()},
        {"VPN_ADMIN_PASSWORD", cm->getVpnAdminPassword()},
    };
}

void restoreConfigKeys(const ConfigKeySnapshot& snapshot) {
    auto cm = ConfigManager::getInstance();
    // Goes through the same entry point as the file's keys, so whatever a key sets off when it is
    // applied happens here as well.
    for (const auto& [key, value] : snapshot) cm->applyConfigKey(key, value);
}

}  // namespace

// Runs the section readers over one document, as a received configuration does.
// When `merged` is given, each section of it is replaced by the document's.
bool Settings::applySections(const pugi::xml_document& doc, pugi::xml_document* merged) {
    pugi::xml_node rroot = settingsRoot(doc);
    // With no merge target this stays null and the document is only applied; that is how the way
    // back to the stored settings runs.
    pugi::xml_node sroot = merged ? merged->child("settings") : pugi::xml_node();

    logDebug("GENERAL CONFIGURATION");
    // The readers run in the order of load(), without the network section. For each section the
    // running state is replaced first and the merged document second.
    readConfigurationSection(doc);
    if (merged) {
        // Everything except the serial number is removed, even when the received section is empty.
        // A key that the received text leaves out is therefore gone from the file too.
        removeNodes(*merged, "/settings/configuration/config[not(@type='SERIAL_NUMBER')]");
        pugi::xml_node conf = rroot.child("configuration");
        // Tested first so that a received text without configuration entries does not add an empty
        // element to the file.
        if (conf.child("config")) {
            pugi::xml_node target = childOrCreate(sroot, "configuration");
            for (pugi::xml_node c = conf.child("config"); c; c = c.next_sibling("config")) {
                if (std::string(c.attribute("type").value()) != "SERIAL_NUMBER") target.append_copy(c);
            }
        }
    }

    logDebug("DEVICES CONFIGURATION");
    // Read as a reload, so the devices that are kept across reloads go on running.
    readDevicesSection(doc, true);
    if (merged) {
        // The stored server link stays in the file. The received copy was dropped earlier by
        // dropIdentityEntries, so appending does not double it.
        removeNodes(*merged, "/settings/devices/device[not(@type='WebSocketClientDevice')]");
        appendEntries(childOrCreate(sroot, "devices"), rroot.child("devices"), "device");
    }

    logDebug("QUEUES CONFIGURATION");
    readQueuesSection(doc);
    if (merged) {
        // Queues have no protected entry: the received list replaces the stored one completely,
        // and a missing list leaves none.
        removeNodes(*merged, "/settings/queues/queue");
        appendEntries(childOrCreate(sroot, "queues"), rroot.child("queues"), "queue");
    }

    logDebug("DATA CONFIGURATION");
    // Must follow the devices: each new block looks up its device among those just registered.
    readMemorySection(doc);
    logDebug("DATA CONFIGURATION PARSED");
    if (merged) {
        removeNodes(*merged, "/settings/memory/datablock");
        logDebug("DATA CONFIGURATION REMOVED");
        appendEntries(childOrCreate(sroot, "memory"), rroot.child("memory"), "datablock");
    }

    logDebug("EXPRESSIONS CONFIGURATION");
    readExpressionsSection(doc);
    if (merged) {
        removeNodes(*merged, "/settings/expressions/expression");
        appendEntries(childOrCreate(sroot, "expressions"), rroot.child("expressions"), "expression");
    }

    logDebug("MAINTENANCE CONFIGURATION");
    readMaintenancesSection(doc);
    if (merged) {
        removeNodes(*merged, "/settings/maintenances/maintenance");
        appendEntries(childOrCreate(sroot, "maintenances"), rroot.child("maintenances"), "maintenance");
    }

    logDebug("INIT DEVICES CONFIGURATION");
    // Comes last, when blocks, queues and expressions are in place, and its result is what the
    // caller takes for success or failure.
    return AppManager::getInstance()->initDevices(false);
}

bool Settings::applyConfiguration(const std::string& textIn) {
    // One apply at a time, from reading the stored file to saving it; a second caller waits here
    // and then merges into the first one's result.
    std::lock_guard<std::mutex> serial(applyMutex_);

    pugi::xml_document stored;
    // Needed before anything else: the stored document supplies the masked secrets, receives the
    // merge and is what a failed start returns to.
    if (loadStored(stored, "Could not parse Settings file! ") != LoadError::None) {
        logError("Received configuration refused: the stored settings file cannot be read.");
        return false;
    }
    pugi::xml_document received;
    pugi::xml_parse_result result = received.load_string(textIn.c_str());
    if (!result) {
        logError(std::string("Could not parse received xml ") + result.description());
        return false;
    }
    if (std::string(received.document_element().name()) != "settings") {
        logError("Received configuration refused: its root element is not settings.");
        return false;
    }
    // The refusals up to the gate all happen while the running configuration is untouched, so
    // returning there needs no undoing.
    if (!countsWithinBounds(received)) return false;
    dropIdentityEntries(received);
    // Works on both documents before the merge, because the merge removes the stored entries from
    // which the secrets are taken.
    restoreMaskedSecrets(stored, received);

    // Keep the main loop out while devices, blocks and expressions are replaced.
    ConfigurationGate& gate = ConfigurationGate::instance();
    // A pass that does not end within gateWait_ refuses the configuration. close() has reopened
    // the gate by then, so no opener is needed on this path.
    if (!gate.close(gateWait_)) {
        logError("Received configuration refused: the main loop did not pause.");
        return false;
    }
    // Opens the gate on every way out from here on, including an exception. Without it the main
    // loop would stay shut out for good.
    struct GateOpener {
        ConfigurationGate& g;
        ~GateOpener() { g.open(); }
    } opener{gate};

    pugi::xml_document original;
    // A deep copy, because applySections rewrites the stored document section by section and could
    // not serve as the way back afterwards.
    original.reset(stored);
    // Has to be taken before applySections, which changes the running keys in its first step.
    const ConfigKeySnapshot runningKeys = takeConfigKeySnapshot();

    // Used before the new configuration and again before going back, so that both start from
    // stopped devices and with no expressions or blocks.
    auto stopOld = [] {
        DeviceManager::getInstance()->stopAll(true);
        ExpressionManager::getInstance()->clear();
        DataManager::getInstance()->clearDataBlocks();
    };

    LogBatchScope logBatch;  // as at start-up: the lines of the load go out in large pieces
    stopOld();
    if (applySections(received, &stored)) {
        // The data blocks were just rebuilt, so the machine state items have to be set up on them
        // again; the way back below does the same.
        ProductionManager::initMachineStateItems();
        logDebug("SAVING CONFIGURATION");
        // The file is written only after the devices have started, so a configuration that fails
        // to start never reaches the disk. If this write fails, the new configuration keeps
        // running while the file still holds the old one.
        if (!saveStored(stored, "\t")) {
            logError("Could not save Settings file: " + getPath());
            return false;
        }
        return true;
    }
    logDebug("ERROR APPLING NEW CONFIGURATION!!");
    // Do not leave the gateway half-replaced: go back to what the stored file says.
    logError("Received configuration could not be started; going back to the stored settings.");
    stopOld();
    // Comes before the stored file is applied, so that the file's own keys win. If the received
    // text set LOOP_SLEEP and the stored file does not name it, the value from before returns
    // here.
    restoreConfigKeys(runningKeys);
    // No merge target is given: the file on disk was never changed, so there is nothing to write.
    if (!applySections(original, nullptr)) {
        logError("The stored settings could not be started again.");
    }
    ProductionManager::initMachineStateItems();
    // False even when going back worked, since the received configuration is not the one in
    // effect.
    return false;
}

std::string Settings::getSettingsXml() {
    const std::string path = getPath();
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        logError("Could not find Settings file in path: " + path);
        return {};
    }
    bool ok = false;
    std::string raw = readWholeFile(path, ok);
    if (!ok) {
        logError("Could not read Settings file: " + path);
        return {};
    }
    std::string textOut;
    textOut.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        // Drops a carriage return only in front of a line feed: "a\r\nb\rc" becomes "a\nb\rc".
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        textOut.push_back(raw[i]);
    }
    // Removes whatever precedes the declaration, such as a byte order mark. Text without a
    // declaration is left whole.
    size_t start = textOut.find("<?xml");
    if (start != std::string::npos) textOut.erase(0, start);

    // Secrets leave the gateway masked; parse with everything kept so that the text
    // stays as it is stored apart from the masked values.
    pugi::xml_document doc;
    // The default options would drop comments, the declaration and whitespace between elements,
    // and with them the layout of the file.
    const unsigned opts = pugi::parse_full | pugi::parse_ws_pcdata;
    if (!doc.load_string(textOut.c_str(), opts)) return textOut;
    bool masked = false;
    // Searches the whole document, so entries of the configuration, of devices and of network
    // adapters are all covered.
    for (const auto& xn : doc.select_nodes("//config")) {
        pugi::xml_node c = xn.node();
        if (!isSecretType(c.attribute("type").value())) continue;
        // An empty secret stays empty, so the receiver can see that none is set.
        if (std::string(c.child_value()).empty()) continue;
        c.text().set(kMask);
        masked = true;
    }
    // With nothing masked the text goes out as it was read, without a round trip through the
    // serialiser.
    if (!masked) return textOut;
    std::ostringstream out;
    // Written raw because the kept whitespace nodes already hold the line breaks and indents. The
    // flag only stops pugixml from adding a declaration; one that was parsed is a node of the
    // document and is still written.
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

// ---------------------------------------------------------------------------
// Typed store

template <>
bool Settings::getValue<bool>(const std::string& name) {
    std::lock_guard<std::mutex> lock(storeMutex_);
    // Each type has its own map, so the same name can hold a bool and an int independently, and
    // reading it with another type counts as unset.
    auto it = bools_.find(name);
    if (it != bools_.end()) return it->second;
    logError("Tried to use unset setting " + name + "!");
    // Storing the default means the error is logged once per name, not at every read. The entry is
    // then also part of what save() writes.
    bools_[name] = false;
    return false;
}

template <>
int Settings::getValue<int>(const std::string& name) {
    std::lock_guard<std::mutex> lock(storeMutex_);
    auto it = ints_.find(name);
    if (it != ints_.end()) return it->second;
    logError("Tried to use unset setting " + name + "!");
    // Keeps the value 0 from now on, until setValue replaces it.
    ints_[name] = 0;
    return 0;
}

template <>
float Settings::getValue<float>(const std::string& name) {
    std::lock_guard<std::mutex> lock(storeMutex_);
    auto it = floats_.find(name);
    if (it != floats_.end()) return it->second;
    logError("Tried to use unset setting " + name + "!");
    // As for the other types, the miss leaves an entry behind and later reads find it quietly.
    floats_[name] = 0.0f;
    return 0.0f;
}

template <>
std::string Settings::getValue<std::string>(const std::string& name) {
    // The string is returned by value, copied while the lock is held, so a later setValue cannot
    // change it under the caller.
    std::lock_guard<std::mutex> lock(storeMutex_);
    auto it = strings_.find(name);
    if (it != strings_.end()) return it->second;
    logError("Tried to use unset setting " + name + "!");
    strings_[name] = std::string();
    return {};
}

// Creates the entry or overwrites it, in memory only; save() has to be called to write it out.
void Settings::setValue(const std::string& name, bool value) {
    std::lock_guard<std::mutex> lock(storeMutex_);
    bools_[name] = value;
}
void Settings::setValue(const std::string& name, int value) {
    std::lock_guard<std::mutex> lock(storeMutex_);
    ints_[name] = value;
}
void Settings::setValue(const std::string& name, float value) {
    std::lock_guard<std::mutex> lock(storeMutex_);
    floats_[name] = value;
}
void Settings::setValue(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(storeMutex_);
    strings_[name] = value;
}

void Settings::clear() {
    // One lock covers all four maps, so no other thread sees the store half emptied.
    std::lock_guard<std::mutex> lock(storeMutex_);
    bools_.clear();
    ints_.clear();
    floats_.clear();
    strings_.clear();
}

// A file of its own, apart from the settings.xml that the section readers and editors work on.
std::string Settings::storePath() { return getHomeDirectory() + "/tmp/settings.cfg"; }

void Settings::save() {
    // Bool, int and float entries of this name are left out of the file, so such a value lasts
    // only for the current run.
    static const char* const kNotSaved = "Debug";
    pugi::xml_document doc;
    {
        // Held only while the entries are copied into the document, so slow disk work does not
        // block other threads that read or set values.
        std::lock_guard<std::mutex> lock(storeMutex_);
        for (const auto& [k, v] : bools_) {
            if (k == kNotSaved) continue;
            // Each entry is a top-level element named after its type, for example an int element
            // with name="retries" and value="3". There is no common root around them.
            auto n = doc.append_child("bool");
            n.append_attribute("name") = k.c_str();
            n.append_attribute("value") = v;
        }
        for (const auto& [k, v] : ints_) {
            if (k == kNotSaved) continue;
            auto n = doc.append_child("int");
            n.append_attribute("name") = k.c_str();
            n.append_attribute("value") = v;
        }
        for (const auto& [k, v] : floats_) {
            if (k == kNotSaved) continue;
            auto n = doc.append_child("float");
            n.append_attribute("name") = k.c_str();
            n.append_attribute("value") = v;
        }
        for (const auto& [k, v] : strings_) {
            auto n = doc.append_child("string");
            n.append_attribute("name") = k.c_str();
            n.append_attribute("value") = v.c_str();
        }
    }
    const std::string path = storePath();
    std::error_code ec;
    // An error here is not tested, because the write below then fails as well and is logged.
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (!writeFileAtomically(path, serialize(doc, "\t"))) {
        logError("Could not save settings store: " + path);
    }
}

// ---------------------------------------------------------------------------
// Listing and single-entry editing

bool Settings::listDataEntries(const std::string& blockName, std::vector<std::string>& out) {
    pugi::xml_document doc;
    // As in the other listing and editing functions with this check, true means failure and false
    // means success.
    if (loadStored(doc, "Could not parse Settings file! ") != LoadError::None) return true;
    for (pugi::xml_node b = doc.child("settings").child("memory").child("datablock"); b;
         b = b.next_sibling("datablock")) {
        if (blockName != attr(b, "name")) continue;
        const std::string blockText = text(b);
        for (pugi::xml_node d = b.child("data"); d; d = d.next_sibling("data")) {
            // The parts are joined with '&', and an absent part is left out with its separator.
            // Type INT, name temp and a block text of x give "INT&temp&x"; without a name it is
            // "INT&x".
            std::string entry = attr(d, "type");
            if (!attr(d, "name").empty()) entry += "&" + attr(d, "name");
            if (!blockText.empty()) entry += "&" + blockText;
            out.push_back(entry);
        }
        // Only the first block of that name is listed. A block without items still counts as found
        // and adds nothing.
        return false;
    }
    return true;
}

bool Settings::listDataBlocks(std::vector<std::string>& out) {
    pugi::xml_document doc;
    if (loadStored(doc, "Could not parse Settings file! ") != LoadError::None) return true;
    // Finds blocks anywhere in the document, not just below the memory section. Each entry is the
    // name, followed by '&' and the device when one is set.
    for (const auto& xn : doc.select_nodes("//datablock")) {
        pugi::xml_node b = xn.node();
        std::string entry = attr(b, "name");
        if (!attr(b, "device").empty()) entry += "&" + attr(b, "device");
        out.push_back(entry);
    }
    return false;
}

bool Settings::listDevices(std::vector<std::string>& out) {
    pugi::xml_document doc;
    if (loadStored(doc, "Could not parse Settings file! ") != LoadError::None) return true;
    for (pugi::xml_node d = doc.child("settings").child("devices").child("device"); d;
         d = d.next_sibling("device")) {
        // Type, name and text are joined with '&' in the same way as for data entries. A file
        // without devices gives an empty list and still counts as success.
        std::string entry = attr(d, "type");
        if (!attr(d, "name").empty()) entry += "&" + attr(d, "name");
        if (!text(d).empty()) entry += "&" + text(d);
        out.push_back(entry);
    }
    return false;
}

std::string Settings::findConfigText(const std::string& path, const std::string& key) {
    pugi::xml_document doc;
    // An empty result stands for an unreadable file, a bad path, a missing key and an entry
    // without text alike.
    if (loadStored(doc, "Could not parse Settings file! ") != LoadError::None) return {};
    // The key is compared as a value, never pasted into the query.
    pugi::xpath_variable_set vars;
    // The variable must be in the set before the query is built, because pugixml resolves $key at
    // that moment; the set must also outlive the query.
    vars.set("key", key.c_str());
    try {
        // The path "/settings/configuration/config" becomes
        // "/settings/configuration/config[@type=$key]". The path is part of the query, so a
        // malformed one ends in the catch below.
        pugi::xpath_query query((path + "[@type=$key]").c_str(), &vars);
        for (const auto& xn : query.evaluate_node_set(doc)) {
            if (key == attr(xn.node(), "type")) return text(xn.node());
        }
    } catch (const pugi::xpath_exception& e) {
        logError(std::string("findConfigText: bad path: ") + e.what());
    }
    return {};
}

namespace {
void setElementText(pugi::xml_node node, const std::string& value) {
    // An empty value means "leave as it is", so a text cannot be cleared through this function.
    if (value.empty()) return;
    pugi::xml_node first = node.first_child();
    // A first child with a value is overwritten in place. An element as first child has no value
    // of its own, so the text is then appended behind the existing children and those are kept.
    if (first && first.value()[0] != '\0') first.set_value(value.c_str());
    else node.append_child(pugi::node_pcdata).set_value(value.c_str());
}
void setAttr(pugi::xml_node node, const char* name, const std::string& value) {
    // As with the text, an empty value leaves the attribute unchanged, which lets callers pass
    // only what they want to alter.
    if (value.empty()) return;
    pugi::xml_attribute a = node.attribute(name);
    if (!a) a = node.append_attribute(name);
    a.set_value(value.c_str());
}
}  // namespace

bool Settings::updateDataEntry(const std::string& blockName, const std::string& dataName,
                               const std::string& newName, const std::string& newType,
                               const std::string& newText) {
    pugi::xml_document doc;
    if (loadStored(doc, "Could not parse Settings file! ") != LoadError::None) return true;
    for (pugi::xml_node b = doc.child("settings").child("memory").child("datablock"); b;
         b = b.next_sibling("datablock")) {
        if (blockName != attr(b, "name")) continue;
        pugi::xml_node d = b.find_child_by_attribute("data", "name", dataName.c_str());
        // Several blocks may share a name, so the search goes on to the next one when this one
        // lacks the item. The first item found is changed.
        if (!d) continue;
        setAttr(d, "name", newName);
        setAttr(d, "type", newType);
        setElementText(d, newText);
        // The result is inverted because these functions return true on failure. Only the file
        // changes; the running data blocks do not.
        return !saveStored(doc, "  ");
    }
    return true;
}

bool Settings::updateDataBlockEntry(const std::string& blockName, const std::string& newName,
                                    const std::string& newDevice, const std::string& newText) {
    pugi::xml_document doc;
    if (loadStored(doc, "Could not parse Settings file! ") != LoadError::None) return true;
    // A missing memory section gives a null node, and the search on it finds nothing, so both
    // cases end in the check below.
    pugi::xml_node b = doc.child("settings").child("memory").find_child_by_attribute(
        "datablock", "name", blockName.c_str());
    if (!b) return true;
    setAttr(b, "name", newName);
    setAttr(b, "device", newDevice);
    setElementText(b, newText);
    return !saveStored(doc, "  ");
}

bool Settings::updateNetworkAdapter(const std::string& adapter, const std::string& dhcp,
                                    const std::string& ip, const std::string& gw,
                                    const std::string& dns, const std::string& wifiSsid,
                                    const std::string& wifiPassword) {
    // Tested before the file is opened, with the same rule that readNetworkSection applies to the
    // stored names.
    if (!isSafeName(adapter)) {
        logError("Refused network adapter name: \"" + adapter + "\"");
        return true;
    }
    pugi::xml_document doc;
    if (loadStored(doc, "Could not parse Settings file! ") != LoadError::None) return true;
    pugi::xml_node net = doc.child("settings").child("system").find_child_by_attribute(
        "network", "adapter", adapter.c_str());
    if (net) {
        // Maps each entry type to the argument that holds its new value; the pointers avoid
        // copying the strings.
        const std::pair<const char*, const std::string*> values[] = {
            {"DHCP", &dhcp}, {"IP", &ip}, {"GW", &gw}, {"DNS", &dns},
            {"WIFISSID", &wifiSsid}, {"WIFIPASSWORD", &wifiPassword}};
        // Only entries the adapter already has are set; a missing one is not added. Unlike
        // setAttr, an empty argument is written and clears the value.
        for (pugi::xml_node c = net.child("config"); c; c = c.next_sibling("config")) {
            const std::string type = attr(c, "type");
            for (const auto& [t, v] : values) {
                if (type != t) continue;
                c.text().set(v->c_str());
                logDebug("SETTING NETWORK SETTINGS - " + type + " - " +
                         (isSecretType(type) ? std::string(kMask) : *v));
            }
        }
        if (!saveStored(doc, "  ")) logError("Could not save Settings file: " + getPath());
    }
    // The running network records are dropped and read again from the edited document in memory,
    // so all adapters are set anew, not just this one. This also happens when the adapter was not
    // found or the save failed.
    SystemManager::getInstance()->clearNetworkConfigurations();
    return readNetworkSection(doc);
}

std::string Settings::GetDevicesNode() {
    const std::string path = getPath();
    logInfo("GetDevicesNode: Reading configuration data from: " + path);
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        logError("GetDevicesNode: Could not find Settings file in path: " + path);
        return {};
    }
    pugi::xml_document doc;
    pugi::xml_parse_result result = doc.load_file(path.c_str());
    if (!result) {
        logError(std::string("GetDevicesNode: Could not parse Settings file! ") + result.description());
        return {};
    }
    pugi::xml_document out;
    // Copied into a fresh document so that only the devices section is serialised. Without such a
    // section the result is just the declaration.
    for (const auto& xn : doc.select_nodes("/settings/devices")) out.append_copy(xn.node());
    std::string s = serialize(out, "  ");
    // The returned text begins at the declaration that serialize() puts in front.
    size_t start = s.find("<?xml");
    return start == std::string::npos ? s : s.substr(start);
}

void Settings::updateDevicesNode(const std::string& devicesXml) {
    logDebug("Updating devices node...");
    pugi::xml_document parsed;
    pugi::xml_parse_result result = parsed.load_string(devicesXml.c_str());
    if (!result) {
        logError(std::string("updateDevicesNode: Could not parse received xml ") + result.description());
        return;
    }
    pugi::xml_document doc;
    if (loadStored(doc, "Could not parse Settings file! ") != LoadError::None) return;
    // The whole devices element is removed, not just its entries, because the received text brings
    // its own.
    removeNodes(doc, "/settings/devices");
    pugi::xml_node root = doc.child("settings");
    // With the default parse options a declaration in the received text is not kept as a node, so
    // it does not end up inside the settings root.
    for (pugi::xml_node n = parsed.first_child(); n; n = n.next_sibling()) root.append_copy(n);
    // Serialised in memory: a file in a shared directory could be swapped underneath.
    const std::string merged = serialize(doc, "\t");
    logDebug("Updating devices node done.");
    logDebug("Settings new configuration...");
    // The edited document is not saved here. applyConfiguration loads the stored file again
    // itself, so the stored server link and the masked secrets are preserved although the devices
    // were removed above, and the other sections are re-applied along with the devices.
    applyConfiguration(merged);
    logDebug("Settings new configuration done");
}

bool Settings::addDataEntry(const std::string& blockName, const std::string& type,
                            const std::string& name, const std::string& textIn) {
    pugi::xml_document doc;
    if (loadStored(doc, "Could not parse Settings file! ") != LoadError::None) return true;
    pugi::xml_node memory = doc.child("settings").child("memory");
    // The new item goes into the first block of that name, but all blocks of that name are
    // searched for a duplicate first.
    pugi::xml_node first;
    for (pugi::xml_node b = memory.child("datablock"); b; b = b.next_sibling("datablock")) {
        if (blockName != attr(b, "name")) continue;
        if (!first) first = b;
        for (pugi::xml_node d = b.child("data"); d; d = d.next_sibling("data")) {
            // A duplicate needs both the same type and the same name; the same name with another
            // type is accepted.
            if (type == attr(d, "type") && name == attr(d, "name")) return true;
        }
    }
    if (!first) return true;
    pugi::xml_node d = first.append_child("data");
    // Empty arguments leave the attribute out instead of writing an empty one.
    if (!type.empty()) d.append_attribute("type") = type.c_str();
    if (!name.empty()) d.append_attribute("name") = name.c_str();
    if (!textIn.empty()) d.text().set(textIn.c_str());
    return !saveStored(doc, "  ");
}

bool Settings::addDataBlockEntry(const std::string& blockName, const std::string& device,
                                 const std::string& textIn) {
    pugi::xml_document doc;
    if (loadStored(doc, "Could not parse Settings file!  ") != LoadError::None) return true;
    pugi::xml_node root = doc.child("settings");
    pugi::xml_node memory = root.child("memory");
    for (pugi::xml_node b = memory.child("datablock"); b; b = b.next_sibling("datablock")) {
        // The pair of name and device must be new, so one name may appear again on another device.
        if (blockName == attr(b, "name") && device == attr(b, "device")) return true;
    }
    // Created only after the duplicate check; a file without a memory section gets one here.
    if (!memory) memory = root.append_child("memory");
    pugi::xml_node b = memory.append_child("datablock");
    if (!blockName.empty()) b.append_attribute("name") = blockName.c_str();
    if (!device.empty()) b.append_attribute("device") = device.c_str();
    if (!textIn.empty()) b.text().set(textIn.c_str());
    return !saveStored(doc, "  ");
}

bool Settings::removeDataEntry(const std::string& blockName, const std::string& dataName) {
    pugi::xml_document doc;
    if (loadStored(doc, "Could not parse Settings file! ") != LoadError::None) return true;
    for (pugi::xml_node b = doc.child("settings").child("memory").child("datablock"); b;
         b = b.next_sibling("datablock")) {
        if (blockName != attr(b, "name")) continue;
        pugi::xml_node d = b.find_child_by_attribute("data", "name", dataName.c_str());
        if (!d) continue;
        // Removes the first match and then saves and returns, so further items of the same name
        // stay. The node handle must not be used after this.
        b.remove_child(d);
        return !saveStored(doc, "  ");
    }
    return true;
}

bool Settings::removeDataBlockEntry(const std::string& blockName) {
    pugi::xml_document doc;
    if (loadStored(doc, "Could not parse Settings file! ") != LoadError::None) return true;
    pugi::xml_node memory = doc.child("settings").child("memory");
    pugi::xml_node b = memory.find_child_by_attribute("datablock", "name", blockName.c_str());
    if (!b) return true;
    // The block goes together with its items. Later blocks of the same name stay in the file.
    memory.remove_child(b);
    return !saveStored(doc, "  ");
}

}  // namespace vexo
