/*
 * Keeps one typed data item in two forms: the byte image in raw, and the number, text or array
 * that expressions work on. The item's own mutex guards the image and the expression mutex guards
 * the values; code that needs both takes the expression mutex first. A typed setter builds an
 * image, storeImage swaps it in if it differs, and updateValueLocked then moves the old number to
 * lastValue. setValue picks the typed setter for a plain number, and evaluateExpression stores its
 * result through it. registerVariables hands the value fields themselves to SymbolTable, so they
 * must be withdrawn before the item goes.
 */
#include "data/Data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/Log.h"
#include "core/PackedText.h"
#include "data/DataBlock.h"
#include "data/DataClock.h"
#include "data/ExpressionEngine.h"
#include "link/CommandWsDebug.h"
#include "link/IQueue.h"
#include "link/QueueManager.h"

namespace vexo {

// ---- free helpers -------------------------------------------------------------------

namespace {

// Indexed by the type number, so the order must stay that of the type constants; dataTypeFromName
// returns the index as the type.
const char* const kTypeNames[] = {"BOOL",   "BYTE",  "WORD",  "DWORD",       "INT",
                                  "UINT",   "INT32", "UINT32", "TIME",       "DATE",
                                  "TIME_OF_DAY", "STRING", "ARRAY", "INTERNAL_VARIABLE",
                                  "DATE_TIME", "DOUBLE", "DATE_TIME_UTC"};

// Wraps any bit number into 0..31, which keeps the shifts below defined. The remainder of a
// negative number is negative in C++, hence the added 32: -1 gives 31, 33 gives 1.
int bitIndex(int bit) { return ((bit % 32) + 32) % 32; }

// Low byte first: the bytes 34 12 (hex) give 0x1234. These three readers do not check the size;
// the caller must.
uint16_t readU16(const ItemImage& r) {
    return static_cast<uint16_t>(r[0] | (static_cast<uint16_t>(r[1]) << 8));
}
uint32_t readU32(const ItemImage& r) {
    return static_cast<uint32_t>(r[0]) | (static_cast<uint32_t>(r[1]) << 8) |
           (static_cast<uint32_t>(r[2]) << 16) | (static_cast<uint32_t>(r[3]) << 24);
}
uint64_t readU64(const ItemImage& r) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | r[static_cast<size_t>(i)];
    return v;
}

// Tells setRaw which items keep a number in value. A type number outside the known range is not
// numeric.
bool isNumericType(int t) {
    switch (t) {
        case STRING:
        case ARRAY:
        case INTERNAL_VARIABLE:
            return false;
        default:
            return t >= BOOL && t <= DATE_TIME_UTC;
    }
}

std::string formatDouble(double v) {
    char buf[64];
    // %g keeps six significant digits, so 1234567 becomes 1.23457e+06.
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// NaN is unequal to itself, so a plain comparison would take a repeated NaN for a change on every
// store.
bool sameDouble(double a, double b) {
    if (a == b) return true;
    return std::isnan(a) && std::isnan(b);
}

}  // namespace

int dataTypeFromName(const std::string& name) {
    for (int i = 0; i <= DATE_TIME_UTC; ++i)
        if (name == kTypeNames[i]) return i;
    return -1;
}

std::string dataTypeName(int type) {
    if (type < 0 || type > DATE_TIME_UTC) return std::string();
    return kTypeNames[type];
}

// The bit number wraps at 32, not at 8: bit 33 reads bit 1, while bits 8 to 31 read as false.
bool getBitInByte(uint8_t value, int bit) {
    int n = bitIndex(bit);
    if (n >= 8) return false;
    return (value >> n) & 1u;
}

bool getBitInWord(uint32_t value, int bit) { return (value >> bitIndex(bit)) & 1u; }

uint8_t setBitInByte(uint8_t value, int bit, bool on) {
    int n = bitIndex(bit);
    // Bits 8 to 31 do not exist in a byte and leave it as it is.
    if (n >= 8) return value;
    return on ? static_cast<uint8_t>(value | (1u << n)) : static_cast<uint8_t>(value & ~(1u << n));
}

uint32_t setBitInWord(uint32_t value, int bit, bool on) {
    uint32_t mask = 1u << bitIndex(bit);
    return on ? (value | mask) : (value & ~mask);
}

int32_t truncateToInt32(double x) {
    // The bounds lie one outside the int32 range, as -2147483648.5 still truncates to a valid
    // number. The test is negated so that NaN, which fails both comparisons, also ends here
    // instead of in an undefined cast.
    if (!(x > -2147483649.0 && x < 2147483648.0)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

// NaN and numbers out of range give the smallest int64, which a caller cannot tell from a real
// -2^63.
int64_t truncateToInt64(double x) {
    // 2^63 is exactly representable; every double below it converts.
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0))
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

void queueDebugReport(const std::string& code, const std::string& text) {
    auto queue = QueueManager::getInstance()->getQueue("001");
    // Without that queue the report is dropped silently.
    if (!queue) return;
    CommandWsDebug command(code, text);
    queue->enqueue(command.getMessage());
}

// ---- DataBit ---------------------------------------------------------------------------

DataBit::DataBit(std::string n, int pos, bool fv, bool f, bool in1, bool in2, std::string id)
    : name(std::move(n)), position(pos), forcedValue(fv), forced(f), inputType1(in1),
      inputType2(in2), dataId(std::move(id)) {}

// ---- Data ---------------------------------------------------------------------------------

Data::Data(std::shared_ptr<IDevice> dev, std::string n, int t, int be, int c, bool comp,
           std::string desc)
    : device(std::move(dev)), name(std::move(n)), type(t), bitEndian(be), count(c < 1 ? 1 : c),
      description(desc), compress(comp) {
    // Code for these two types uses texts without testing it, so the part must exist from the
    // start.
    if (type == STRING || type == ARRAY) texts = std::make_unique<TextPart>();
    if (name == "PRODUCTION_STATUS") {
        const char* bits[] = {"CYCLE", "I0", "I1", "I2", "STATE_PIECE", "EMERG", "SEND", "I3"};
        for (int i = 0; i < 8; ++i) {
            // SEND is the one preset bit that starts forced, with the value true: readDataBit
            // returns true for it whatever bit 6 of the image holds.
            bool send = std::strcmp(bits[i], "SEND") == 0;
            ensureExtras().dataBits[bits[i]] = std::make_shared<DataBit>(bits[i], i, send, send, false, false, "");
        }
    } else if (name == "BOARD_DIGITAL_INPUTS") {
        for (int i = 0; i < 8; ++i) {
            // Appended, not "I" + to_string(i): GCC 12 warns wrongly about the latter at -O2.
            std::string b("I");
            b += std::to_string(i);
            ensureExtras().dataBits[b] = std::make_shared<DataBit>(b, i, false, false, false, false, "");
        }
    }
}

Data::~Data() {
    // The symbol table refers to fields of this object, so its entries go first. The compiled
    // expression is then destroyed under the expression lock.
    unregisterVariables();
    ExpressionLock lock(expressionMutex());
    if (extras) extras->expression.reset();
}

Data::Extras& Data::ensureExtras() {
    if (!extras) {
        extras = std::make_unique<Extras>();
        // The waiting time counts from here, so a new item's first evaluation comes after its full
        // interval and not at once.
        extras->lastEvaluation = extras->lastErrorTime = DataClock::steadyNow();
    }
    return *extras;
}

void Data::setExpression(const std::string& text) {
    ExpressionLock lock(expressionMutex());
    // Clearing an expression that was never set must not allocate the extras. Compiling is left to
    // evaluateExpression.
    if (!extras && text.empty()) return;
    ensureExtras().expressionText = text;
    if (block && !text.empty()) block->noteExpressionItem(this);
}

// Once the value has changed this stays true until snapshotLastValue or another write makes the
// two equal. A STRING item changes its texts instead, which are not looked at here.
bool Data::isChanged() const {
    ExpressionLock lock(expressionMutex());
    return value != lastValue;
}

double Data::getValue() const {
    ExpressionLock lock(expressionMutex());
    return value;
}
double Data::getLastValue() const {
    ExpressionLock lock(expressionMutex());
    return lastValue;
}
std::string Data::getStringValue() const {
    ExpressionLock lock(expressionMutex());
    // Items other than STRING and ARRAY have no texts and give an empty result.
    return texts ? texts->value : std::string();
}
std::string Data::getLastStringValue() const {
    ExpressionLock lock(expressionMutex());
    return texts ? texts->last : std::string();
}
std::vector<double> Data::getArrayValues() const {
    ExpressionLock lock(expressionMutex());
    return texts ? texts->array : std::vector<double>();
}

// ---- readers -------------------------------------------------------------------------------

bool Data::getBit(int n) const {
    std::lock_guard<ItemLock> lock(mutex);
    if (raw.empty()) return false;
    // A BOOL ignores n. Other types look at the first byte alone, so bit 9 of a WORD reads as
    // false.
    if (type == BOOL) return raw[0] & 1u;
    return getBitInByte(raw[0], n);
}

// Like the typed readers below, gives 0 when the type or the image size does not fit, so a 0 does
// not prove that a zero is stored.
uint8_t Data::getByte() const {
    std::lock_guard<ItemLock> lock(mutex);
    return (type == BYTE && raw.size() == 1) ? raw[0] : 0;
}

uint16_t Data::getWord() const {
    std::lock_guard<ItemLock> lock(mutex);
    return ((type == WORD || type == UINT) && raw.size() == 2) ? readU16(raw) : 0;
}

int16_t Data::getInt() const {
    std::lock_guard<ItemLock> lock(mutex);
    // The cast brings the sign back: 0xFFFF reads as -1.
    return (type == INT && raw.size() >= 2) ? static_cast<int16_t>(readU16(raw)) : 0;
}

uint32_t Data::getDWord() const {
    std::lock_guard<ItemLock> lock(mutex);
    return ((type == DWORD || type == UINT32) && raw.size() == 4) ? readU32(raw) : 0;
}

int32_t Data::getInt32() const {
    std::lock_guard<ItemLock> lock(mutex);
    return (type == INT32 && raw.size() >= 4) ? static_cast<int32_t>(readU32(raw)) : 0;
}

double Data::getDouble() const {
    std::lock_guard<ItemLock> lock(mutex);
    if (type != DOUBLE || raw.size() < 8) return 0.0;
    uint64_t bits = readU64(raw);
    double d;
    // Copies the bit pattern; a cast of the number itself would convert its value.
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

int64_t Data::getDateTimeUtc() const {
    std::lock_guard<ItemLock> lock(mutex);
    return (type == DATE_TIME_UTC && raw.size() == 8) ? static_cast<int64_t>(readU64(raw)) : 0;
}

uint64_t Data::getDateTime() const {
    std::lock_guard<ItemLock> lock(mutex);
    // This image has nine bytes. The first is skipped and the other eight are read high byte
    // first, the reverse of the other number types.
    if (type != DATE_TIME || raw.size() != 9) return 0;
    uint64_t v = 0;
    for (size_t i = 1; i <= 8; ++i) v = (v << 8) | raw[i];
    return v;
}

std::string Data::getString() const {
    std::lock_guard<ItemLock> lock(mutex);
    if (type != STRING) return std::string();
    std::string s;
    s.reserve(raw.size());
    for (uint8_t c : raw) {
        if (c == ';')
            s += "??";
        else
            s += static_cast<char>(c);
    }
    return s;
}

std::vector<uint8_t> Data::getRaw() const {
    std::lock_guard<ItemLock> lock(mutex);
    return raw.toVector();
}

std::vector<uint8_t> Data::getByteBytes() const {
    std::lock_guard<ItemLock> lock(mutex);
    return type == BYTE ? raw.toVector() : std::vector<uint8_t>();
}

std::vector<uint8_t> Data::getWordBytes() const {
    std::lock_guard<ItemLock> lock(mutex);
    if (type != WORD) return {};
    std::vector<uint8_t> r = raw.toVector();
    // Turns the copy alone: with bitEndian 1, stored bytes 34 12 are returned as 12 34 while the
    // image keeps its order.
    if (bitEndian == 1) std::reverse(r.begin(), r.end());
    return r;
}

std::vector<uint8_t> Data::getDWordBytes() const {
    std::lock_guard<ItemLock> lock(mutex);
    if (type != DWORD) return {};
    std::vector<uint8_t> r = raw.toVector();
    if (bitEndian == 1) std::reverse(r.begin(), r.end());
    return r;
}

bool Data::rawEquals(const std::vector<uint8_t>& bytes) const {
    std::lock_guard<ItemLock> lock(mutex);
    return raw == bytes;
}

// Numeric value of the image as the typed readers give it (mutex held). DATE and the
// two time types read their image as the 16- and 32-bit numbers the devices store.
double Data::numericFromImageLocked() const {
    switch (type) {
        case BOOL:
            return raw.empty() ? 0.0 : static_cast<double>(raw[0] & 1u);
        case BYTE:
            return raw.size() == 1 ? raw[0] : 0.0;
        case WORD:
        case UINT:
        case DATE:
            return raw.size() == 2 ? readU16(raw) : 0.0;
        case INT:
            // INT, INT32 and DOUBLE accept a longer image and read its first bytes; the other
            // numbers of fixed size need the exact length.
            return raw.size() >= 2 ? static_cast<int16_t>(readU16(raw)) : 0.0;
        case DWORD:
        case UINT32:
        case TIME:
        case TIME_OF_DAY:
            return raw.size() == 4 ? readU32(raw) : 0.0;
        case INT32:
            return raw.size() >= 4 ? static_cast<int32_t>(readU32(raw)) : 0.0;
        case DOUBLE: {
            if (raw.size() < 8) return 0.0;
            uint64_t bits = readU64(raw);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        case DATE_TIME_UTC:
            // A double holds whole numbers exactly up to 2^53 and rounds many larger ones, which
            // is why plainTextLocked reads both date-time types from the image itself.
            return raw.size() == 8 ? static_cast<double>(static_cast<int64_t>(readU64(raw))) : 0.0;
        case DATE_TIME: {
            if (raw.size() != 9) return 0.0;
            uint64_t v = 0;
            for (size_t i = 1; i <= 8; ++i) v = (v << 8) | raw[i];
            return static_cast<double>(v);
        }
        default:
            return 0.0;
    }
}

// ---- setters ----------------------------------------------------------------------------------

namespace {
// Set while this thread runs the copy-back under the expression lock.
thread_local bool expressionLockHeld = false;
}  // namespace

// Takes no lock; it merely marks that this thread already holds the expression lock, which must be
// true for as long as the object lives. Restoring the previous mark lets such objects nest.
Data::HeldExpressionLock::HeldExpressionLock() : previous(expressionLockHeld) { expressionLockHeld = true; }
Data::HeldExpressionLock::~HeldExpressionLock() { expressionLockHeld = previous; }

// Replaces the image when the value read back from it differs from the new one. The
// unchanged case (the common one on every poll) takes only the item's mutex.
template <typename Reader>
bool Data::storeImage(int t1, int t2, const std::vector<uint8_t>& image, double newValue,
                      Reader same) {
    // Two types are accepted so that one setter can serve a pair such as WORD and UINT; a setter
    // with one type passes it twice.
    if (type != t1 && type != t2) return false;
    std::unique_lock<std::recursive_mutex> elock;
    if (!expressionLockHeld) {
        {
            // This lock is released before the expression lock is taken. Waiting for the
            // expression lock while holding the item's mutex would reverse the order used
            // elsewhere and could deadlock.
            std::lock_guard<ItemLock> lock(mutex);
            if (same()) return false;
        }
        elock = std::unique_lock<std::recursive_mutex>(expressionMutex());
    }
    {
        std::lock_guard<ItemLock> lock(mutex);
        // Asked again because another thread may have stored the same value between the two locks.
        if (same()) return false;
        raw.assign(image);
    }
    // The item's mutex is free again, but the expression lock that guards value is still held.
    updateValueLocked(newValue);
    return true;
}

void Data::updateValueLocked(double v) {
    // Set even if value is already equal, since the variable may have been given that number
    // before the image was stored.
    committedValue = v;
    if (!sameDouble(value, v)) {
        // With value 5, storing 8 leaves lastValue 5 and value 8. Storing 8 again changes neither,
        // so lastValue remains the previous different value.
        lastValue = value;
        value = v;
    }
}

void Data::updateStringLocked(const std::string& s) {
    if (!texts) return;
    // An equal text must not overwrite last, or the previous text would be lost.
    if (texts->value != s) {
        texts->last = texts->value;
        texts->value = s;
    }
}

bool Data::setByte(uint8_t v) {
    // The buffer belongs to the thread and keeps its memory between calls, here and in the setters
    // below, so frequent polls need no new allocation.
    thread_local std::vector<uint8_t> img(1);
    img.assign(1, v);
    return storeImage(BYTE, BYTE, img, v, [&] { return raw.size() == 1 && raw[0] == v; });
}

bool Data::setWord(uint16_t v) {
    thread_local std::vector<uint8_t> img;
    img.assign({static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)});
    // An image of the wrong size counts as 0, so setting 0 on an empty item reports no change and
    // leaves it empty. setByte differs: it wants exactly one byte and stores the 0.
    return storeImage(WORD, UINT, img, v, [&] { return (raw.size() == 2 ? readU16(raw) : 0) == v; });
}

bool Data::setInt(int16_t v) {
    thread_local std::vector<uint8_t> img;
    // Works on the unsigned form, so the shift has no sign to carry: -2 becomes 0xFFFE and is
    // stored as FE FF.
    uint16_t u = static_cast<uint16_t>(v);
    img.assign({static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)});
    return storeImage(INT, INT, img, v, [&] {
        return (raw.size() >= 2 ? static_cast<int16_t>(readU16(raw)) : 0) == v;
    });
}

bool Data::setDWord(uint32_t v) {
    thread_local std::vector<uint8_t> img;
    // Low byte first whatever the machine's own order: 0x12345678 is stored as 78 56 34 12.
    img.assign({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                static_cast<uint8_t>(v >> 24)});
    return storeImage(DWORD, UINT32, img, v, [&] { return (raw.size() == 4 ? readU32(raw) : 0u) == v; });
}

bool Data::setInt32(int32_t v) {
    thread_local std::vector<uint8_t> img;
    uint32_t u = static_cast<uint32_t>(v);
    img.assign({static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                static_cast<uint8_t>(u >> 24)});
    return storeImage(INT32, INT32, img, v, [&] {
        return (raw.size() >= 4 ? static_cast<int32_t>(readU32(raw)) : 0) == v;
    });
}

bool Data::setDouble(double v) {
    thread_local std::vector<uint8_t> img;
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    img.resize(8);
    for (size_t i = 0; i < 8; ++i) img[i] = static_cast<uint8_t>(bits >> (8 * i));
    return storeImage(DOUBLE, DOUBLE, img, v, [&] {
        // A short image counts as 0.0, as getDouble reads it, and two NaNs count as equal.
        if (raw.size() < 8) return sameDouble(0.0, v);
        uint64_t cur = readU64(raw);
        double d;
        std::memcpy(&d, &cur, sizeof d);
        return sameDouble(d, v);
    });
}

bool Data::setDateTimeUtc(int64_t v) {
    thread_local std::vector<uint8_t> img;
    uint64_t u = static_cast<uint64_t>(v);
    img.resize(8);
    for (size_t i = 0; i < 8; ++i) img[i] = static_cast<uint8_t>(u >> (8 * i));
    return storeImage(DATE_TIME_UTC, DATE_TIME_UTC, img, static_cast<double>(v), [&] {
        // Compares the integers, so 2^53 and 2^53 + 1 are still different images although both
        // give the same double in value.
        return (raw.size() == 8 ? static_cast<int64_t>(readU64(raw)) : 0) == v;
    });
}

// The image is compared byte for byte with the text, so a text holding ";" is not
// taken for a change on every call.
bool Data::setString(const std::string& text) {
    if (type != STRING) return false;
    auto same = [&] {
        return raw.equals(text.data(), text.size());
    };
    {
        // The same double check as in storeImage: an unchanged text costs just the item's mutex,
        // and the test is repeated once both locks are held.
        std::lock_guard<ItemLock> lock(mutex);
        if (same()) return false;
    }
    ExpressionLock elock(expressionMutex());
    {
        std::lock_guard<ItemLock> lock(mutex);
        if (same()) return false;
        raw.assign(text.data(), text.size());
    }
    updateStringLocked(text);
    return true;
}

bool Data::setBool(bool v, int bit) {
    switch (type) {
        case BOOL: {
            thread_local std::vector<uint8_t> img(1);
            img.assign(1, static_cast<uint8_t>(v ? 1 : 0));
            return storeImage(BOOL, BOOL, img, v ? 1.0 : 0.0,
                              [&] { return (raw.empty() ? false : (raw[0] & 1u) != 0) == v; });
        }
        case BYTE: {
            // A BYTE item reports a change whether or not the byte changed.
            ExpressionLock elock(expressionMutex());
            uint8_t b;
            {
                std::lock_guard<ItemLock> lock(mutex);
                // An empty image counts as 0. Setting bit 3 of 0x01 gives 0x09; a bit number from
                // 8 to 31 leaves the byte alone, yet true is returned.
                b = setBitInByte(raw.empty() ? 0 : raw[0], bit, v);
                raw.assign(&b, 1);
            }
            updateValueLocked(b);
            return true;
        }
        case DOUBLE: {
            ExpressionLock elock(expressionMutex());
            // Keeps the low 32 bits of the whole part, so the fraction is lost: 5.75 with bit 1
            // set becomes 5 | 2 = 7. The expression lock covers the read and the store, so no
            // other holder of it can change value in between.
            uint32_t n = static_cast<uint32_t>(truncateToInt64(value));
            n = setBitInWord(n, bit, v);
            setValue(static_cast<double>(n));
            return true;
        }
        default:
            return false;
    }
}

bool Data::setValue(double x) {
    switch (type) {
        case BOOL:
            // Exactly 1.0 means true; 2.0 and 0.5 both store false.
            return setBool(x == 1.0, 0);
        case BYTE:
            // Surplus high bits are cut off, not limited to the maximum: 300 stores 44 and -1
            // stores 255. A number outside the int32 range becomes the smallest int32, whose low
            // byte is 0.
            return setByte(static_cast<uint8_t>(static_cast<uint32_t>(truncateToInt32(x)) & 0xFFu));
        case WORD:
        case UINT:
            return setWord(static_cast<uint16_t>(static_cast<uint32_t>(truncateToInt32(x)) & 0xFFFFu));
        case INT:
            return setInt(static_cast<int16_t>(static_cast<uint32_t>(truncateToInt32(x)) & 0xFFFFu));
        case DWORD:
        case UINT32:
            // Goes through 64 bits because the upper half of the unsigned range, such as
            // 4294967295, does not fit an int32.
            return setDWord(static_cast<uint32_t>(static_cast<uint64_t>(truncateToInt64(x)) & 0xFFFFFFFFu));
        case INT32:
            return setInt32(truncateToInt32(x));
        case DATE_TIME_UTC:
            return setDateTimeUtc(truncateToInt64(x));
        case DOUBLE:
            return setDouble(x);
        default:
            // STRING, ARRAY, DATE, DATE_TIME and the two time types cannot be set from a number;
            // their images come in through setRaw, or setString for a text.
            return false;
    }
}

// The value variables take the value of the new image through the typed reader (a
// DOUBLE keeps its full precision) and STRING items take the unpacked text, so the
// copy-back of the data memory never writes a rounded or packed value back.
bool Data::setRaw(const std::vector<uint8_t>& bytes) {
    if (rawEquals(bytes)) return false;
    ExpressionLock elock(expressionMutex());
    double numeric = 0.0;
    std::string text;
    {
        std::lock_guard<ItemLock> lock(mutex);
        raw.assign(bytes);
        if (type == ARRAY) {
            // Two bytes, low byte first, make one unsigned element. The shorter side ends the
            // loop: a single byte left over is ignored, and elements without new bytes keep their
            // value. They are written in place because the registered variable refers to this
            // array.
            for (size_t i = 0; 2 * i + 1 < raw.size() && i < texts->array.size(); ++i)
                texts->array[i] = static_cast<double>(raw[2 * i] | (raw[2 * i + 1] << 8));
            return true;
        }
        if (type == STRING)
            text.assign(raw.begin(), raw.end());
        else
            numeric = numericFromImageLocked();
    }
    // The text or number was taken while the image was locked, so it belongs to exactly these
    // bytes. An INTERNAL_VARIABLE item changes its image alone.
    if (type == STRING)
        updateStringLocked(text);
    else if (isNumericType(type))
        updateValueLocked(numeric);
    return true;
}

// ---- text form ---------------------------------------------------------------------------------

std::string Data::plainTextLocked() const {
    switch (type) {
        case BOOL:
            return (!raw.empty() && (raw[0] & 1u)) ? "1" : "0";
        case BYTE:
        case WORD:
        case UINT:
        case DATE:
        case DWORD:
        case UINT32:
        case TIME:
        case TIME_OF_DAY:
            // The way through double loses nothing, as a double holds any 32-bit integer exactly.
            return std::to_string(static_cast<uint32_t>(numericFromImageLocked()));
        case INT:
        case INT32:
            return std::to_string(static_cast<int32_t>(numericFromImageLocked()));
        case STRING: {
            std::string s;
            s.reserve(raw.size());
            for (uint8_t c : raw) {
                if (c == ';')
                    s += "??";
                else
                    s += static_cast<char>(c);
            }
            return s;
        }
        case DATE_TIME: {
            if (raw.size() != 9) return "0";
            uint64_t v = 0;
            for (size_t i = 1; i <= 8; ++i) v = (v << 8) | raw[i];
            return std::to_string(v);
        }
        case DATE_TIME_UTC:
            return std::to_string(raw.size() == 8 ? static_cast<int64_t>(readU64(raw)) : 0);
        case DOUBLE:
            return formatDouble(numericFromImageLocked());
        default:
            return std::string();
    }
}

std::string Data::toPlainString() const {
    // The text of an array comes from its variables and not from the image, hence the other lock.
    // Each element is followed by ";": 1 and 2.5 give "1;2.5;".
    if (type == ARRAY) {
        ExpressionLock elock(expressionMutex());
        std::string s;
        for (double d : texts->array) {
            s += formatDouble(d);
            s += ';';
        }
        return s;
    }
    std::lock_guard<ItemLock> lock(mutex);
    return plainTextLocked();
}

std::string Data::toString() const {
    std::string text = toPlainString();
    if (!compress) return text;
    try {
        // A text that cannot be packed is logged and returned plain, so the result may be unpacked
        // even when compress is set.
        return packString(text);
    } catch (const std::exception& e) {
        VLOG_ERROR << "Could not pack the text of " << name << ": " << e.what();
        return text;
    }
}

// ---- names ---------------------------------------------------------------------------------------

namespace {
// Appends text with ':', '-' and '+' made points and blanks and brackets left out.
void appendVariableText(std::string& out, const std::string& text) {
    // "DB1:A-B [2]" becomes "DB1.A.B2". Different names can meet in one variable name: "A-B" and
    // "A+B" both give "A.B".
    for (char c : text) {
        if (c == ':' || c == '-' || c == '+')
            out.push_back('.');
        else if (c != ' ' && c != '[' && c != ']')
            out.push_back(c);
    }
}
}  // namespace

std::string Data::variableName(const std::string& blockName, const std::string& itemName) {
    std::string out;
    out.reserve(blockName.size() + itemName.size() + 1 + 11);   // room for ".LAST_VALUE"
    appendVariableText(out, blockName);
    out.push_back('.');
    appendVariableText(out, itemName);
    return out;
}

std::string Data::getVariableName(const std::string& blockName) const {
    return variableName(blockName, name);
}

std::string Data::getLastValueName(const std::string& blockName) const {
    // The suffix has no character the name rules change.
    return variableName(blockName, name) + ".LAST_VALUE";
}

// Makes the previous values equal to the present ones, after which isChanged is false until the
// next change.
void Data::snapshotLastValue() {
    ExpressionLock elock(expressionMutex());
    lastValue = value;
    if (texts) texts->last = texts->value;
}

// ---- bits ------------------------------------------------------------------------------------------

void Data::addDataBit(const std::string& bitName, int position, bool forcedValue, bool forced,
                      bool inputType1, bool inputType2, const std::string& dataId) {
    VLOG_DEBUG << "Add data bit: " << bitName << " Pos: " << position
               << " ForcedValue: " << (forcedValue ? 1 : 0) << " Forced: " << (forced ? 1 : 0);
    auto& dataBits = ensureExtras().dataBits;
    auto it = dataBits.find(bitName);
    if (it != dataBits.end()) {
        // The existing object is changed in place, so holders of its pointer see the new settings.
        // Its input types and data id stay as first given.
        it->second->position = position;
        it->second->forcedValue = forcedValue;
        it->second->forced = forced;
        return;
    }
    dataBits[bitName] =
        std::make_shared<DataBit>(bitName, position, forcedValue, forced, inputType1, inputType2, dataId);
}

std::shared_ptr<DataBit> Data::getDataBit(const std::string& bitName) const {
    if (!extras) return nullptr;
    auto it = extras->dataBits.find(bitName);
    return it == extras->dataBits.end() ? nullptr : it->second;
}

std::map<std::string, std::shared_ptr<DataBit>> Data::getDataBits() const {
    // The map is a copy, but its entries point to the item's own bits.
    return extras ? extras->dataBits : std::map<std::string, std::shared_ptr<DataBit>>();
}

int Data::getDataBitCount() const { return extras ? static_cast<int>(extras->dataBits.size()) : 0; }

bool Data::readDataBit(const std::string& bitName) const {
    auto bit = getDataBit(bitName);
    if (!bit) return false;
    // A forced bit hides the image. An unknown name reads as false, like a cleared bit.
    if (bit->forced) return bit->forcedValue;
    return getBit(bit->position);
}

// ---- the item's own expression ---------------------------------------------------------------------

bool Data::evaluateExpression() {
    ExpressionLock elock(expressionMutex());
    if (!extras || extras->expressionText.empty()) return false;
    Extras& x = *extras;
    auto now = DataClock::steadyNow();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - x.lastEvaluation).count();
    // False has several meanings here: not yet due, no expression, a failed one, or a result that
    // did not change the item.
    if (elapsed < x.millis) return false;
    if (!x.expression) x.expression = std::make_unique<CompiledExpression>();
    double v = 0.0;
    bool ok = x.expression->ensureCompiled(x.expressionText) && x.expression->evaluate(v);
    if (!ok) {
        // The count is cut to whole seconds, so "> 2" means at least three: an error after 2.9
        // seconds stays silent, one after 3 seconds is reported again.
        if (x.errorReported &&
            std::chrono::duration_cast<std::chrono::seconds>(now - x.lastErrorTime).count() > 2)
            x.errorReported = false;
        reportError(x.expression->error().empty() ? "No Error" : x.expression->error());
        // lastEvaluation is left alone, so a failing expression is tried again on the next call
        // without waiting for its interval.
        return false;
    }
    x.lastEvaluation = now;
    // The typed setter converts the result, so a BYTE item wraps a 300 to 44.
    return setValue(v);
}

void Data::reportError(const std::string& text) {
    Extras& x = ensureExtras();
    // The mark is cleared by evaluateExpression alone, which keeps a lasting error from filling
    // the log and the debug queue.
    if (x.errorReported) return;
    VLOG_ERROR << " Error: " << text;
    x.errorReported = true;
    x.lastErrorTime = DataClock::steadyNow();
    queueDebugReport(name, text);
}

// ---- variables ---------------------------------------------------------------------------------------

void Data::registerVariables(const std::string& blockName, bool log) {
    ExpressionLock elock(expressionMutex());
    const std::string var = getVariableName(blockName);
    const std::string last = var + ".LAST_VALUE";   // getLastValueName without a second pass
    // Entries under another block name must go first: unregisterVariables builds the names to
    // remove from the one remembered block name.
    if (anyRegistered() && registeredBlockName() != blockName) unregisterVariables();
    if (type == ARRAY) {
        if (log) {
            VLOG_INFO << "Registering ARRAY variable: " << var;
        }
        if (arrayRegistered) return;
        // The array gets its full size before the table receives it; setRaw later fills the
        // elements without changing the size.
        if (texts->array.size() != static_cast<size_t>(count)) texts->array.assign(static_cast<size_t>(count), 0.0);
        if (SymbolTable::addVector(var, texts->array)) {
            arrayRegistered = true;
            noteRegisteredUnder(blockName);
        }
        return;
    }
    if (type == STRING) {
        if (log) {
            VLOG_INFO << "Registering STRING variable: " << var;
        }
        // The flag is tested first, so a repeated call adds nothing twice. It is set on success
        // alone, so a refused name is tried again next time.
        if (!stringRegistered && SymbolTable::addStringVariable(var, texts->value, this)) {
            stringRegistered = true;
            noteRegisteredUnder(blockName);
        }
        if (log) {
            VLOG_INFO << "Registering STRING variable: " << last;
        }
        if (!lastRegistered && SymbolTable::addStringVariable(last, texts->last)) {
            lastRegistered = true;
            noteRegisteredUnder(blockName);
        }
        return;
    }
    if (log) {
        VLOG_INFO << "Registering variable: " << var;
    }
    if (!valueRegistered && SymbolTable::addVariable(var, value, this)) {
        valueRegistered = true;
        noteRegisteredUnder(blockName);
    }
    if (log) {
        VLOG_INFO << "Registering variable: " << last;
    }
    // Value and last value have separate flags, because one can be accepted while the other is
    // refused.
    if (!lastRegistered && SymbolTable::addVariable(last, lastValue)) {
        lastRegistered = true;
        noteRegisteredUnder(blockName);
    }
}

void Data::unregisterVariables() {
    ExpressionLock elock(expressionMutex());
    // A cleared table (the whole memory unloaded) holds none of them: no names to build.
    if (anyRegistered() && !SymbolTable::isEmpty()) {
        // A reference, not a copy, so the remembered name may be cleared only after the entries
        // have been removed.
        const std::string& registeredBlock = registeredBlockName();
        const std::string var = getVariableName(registeredBlock);
        // Two items can lead to the same variable name, so the address of this item's own field
        // goes along with the name.
        if (valueRegistered) SymbolTable::removeVariableBoundTo(var, &value);
        if (stringRegistered) SymbolTable::removeStringVariableBoundTo(var, &texts->value);
        if (arrayRegistered) SymbolTable::removeVectorBoundTo(var, &texts->array);
        if (lastRegistered) {
            const std::string last = var + ".LAST_VALUE";
            if (type == STRING)
                SymbolTable::removeStringVariableBoundTo(last, &texts->last);
            else
                SymbolTable::removeVariableBoundTo(last, &lastValue);
        }
    }
    valueRegistered = stringRegistered = arrayRegistered = lastRegistered = false;
    registeredInBlock = false;
    // Swapping with an empty temporary hands the memory back, which clear() need not do.
    if (extras) std::string().swap(extras->registeredBlock);
}

// Call this just while something is registered: without registeredInBlock it reads extras, which
// noteRegisteredUnder has created in that case.
const std::string& Data::registeredBlockName() const {
    return registeredInBlock ? block->nameRef() : extras->registeredBlock;
}

// The usual case, the name of the item's own block, needs no copy of the name.
void Data::noteRegisteredUnder(const std::string& blockName) {
    if (block && block->nameRef() == blockName) {
        registeredInBlock = true;
        if (extras) std::string().swap(extras->registeredBlock);
    } else {
        registeredInBlock = false;
        // A name other than the block's own has to be copied, since the caller's string may not
        // live until the entries are removed.
        ensureExtras().registeredBlock = blockName;
    }
}

}  // namespace vexo
