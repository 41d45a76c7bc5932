#pragma once
// One typed item of a data block. Each item keeps three views of its value:
//  - the raw byte image, as the device code stores it after reading a machine
//    (numbers least significant byte first; see the table in DataType);
//  - the numeric value and the previous value (LAST_VALUE), a text and a previous
//    text for STRING items and a list of doubles for ARRAY items; these fields are at
//    the same time the variables of the shared expression symbol table;
//  - the text form built from the image on demand (messages, OPC UA, production).
//
// Locking: the item's mutex guards the raw image. The value fields are shared with
// the expression engine and are only touched under the expression lock
// (ExpressionEngine.h); a setter that changes an item takes the expression lock first
// and the item's mutex second, the same order the copy-back of the data memory uses.
// A Data never moves once created (the symbol table keeps pointers into it), and
// the array values are never resized after they are registered.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/ItemStorage.h"

namespace vexo {

class IDevice;
class CompiledExpression;
class DataBlock;

// Item type codes shared by the data memory, every device and the settings file.
enum DataType : int {
    BOOL = 0,
    BYTE = 1,
    WORD = 2,
    DWORD = 3,
    INT = 4,
    UINT = 5,
    INT32 = 6,
    UINT32 = 7,
    TIME = 8,
    DATE = 9,
    TIME_OF_DAY = 10,
    STRING = 11,
    ARRAY = 12,
    INTERNAL_VARIABLE = 13,
    DATE_TIME = 14,
    DOUBLE = 15,
    DATE_TIME_UTC = 16,
};

// Upper bound of an item's size (its count: elements of an ARRAY, characters of a
// STRING, values of a numeric item). A block refuses a larger item, and the settings
// refuse it before anything is built.
inline constexpr int kMaxItemCount = 65536;

// "BOOL" -> 0 ... "DATE_TIME_UTC" -> 16 (whole, case-sensitive); -1 for an unknown name.
int dataTypeFromName(const std::string& name);
// 0 -> "BOOL" ...; empty text for an unknown code.
std::string dataTypeName(int type);

// Bit helpers (also used by the printer and marking devices). Positions count modulo 32.
bool getBitInByte(uint8_t value, int bit);          // false for positions 8..31
bool getBitInWord(uint32_t value, int bit);
uint8_t setBitInByte(uint8_t value, int bit, bool on);  // positions 8..31 change nothing
uint32_t setBitInWord(uint32_t value, int bit, bool on);

// Conversions of a double the way the setters use them: truncation toward zero; a value
// outside the target range (or NaN) gives the lowest value of the type, as the
// processor's own conversion does, without undefined behaviour.
int32_t truncateToInt32(double x);
int64_t truncateToInt64(double x);

// Appends a DEBUG message (code, text) to queue "001" when that queue exists; used by
// the error reports of items, blocks and expressions.
void queueDebugReport(const std::string& code, const std::string& text);

// The lock of an item's image: one word instead of a mutex's forty bytes (a gateway
// holds tens of thousands of items). Held only for a copy of the image, so a waiter
// rarely sleeps; it then waits on the word itself.
class ItemLock {
public:
    void lock() noexcept {
        while (state.exchange(1, std::memory_order_acquire) != 0) state.wait(1, std::memory_order_relaxed);
    }
    void unlock() noexcept {
        state.store(0, std::memory_order_release);
        state.notify_one();
    }

private:
    std::atomic<uint32_t> state{0};
};

// A named bit of an item.
class DataBit {
public:
    DataBit(std::string name, int position, bool forcedValue, bool forced, bool inputType1,
            bool inputType2, std::string dataId);

    const std::string& getName() const { return name; }
    int getPosition() const { return position; }
    bool getForcedValue() const { return forcedValue; }
    bool isForced() const { return forced; }
    bool isInputType1() const { return inputType1; }
    bool isInputType2() const { return inputType2; }
    const std::string& getDataId() const { return dataId; }

    std::string name;
    int position = 0;
    bool forcedValue = false;
    bool forced = false;
    bool inputType1 = false;
    bool inputType2 = false;
    std::string dataId;
};

class Data {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    Data(std::shared_ptr<IDevice> device, std::string name, int type, int bitEndian, int count,
         bool compress, std::string description);
    ~Data();
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;

    // Plain accessors.
    const std::string& getName() const { return name; }
    int getType() const { return type; }
    int getBitEndian() const { return bitEndian; }
    int getCount() const { return count; }
    bool isCompressed() const { return compress; }
    int getIndex() const { return index; }
    void setIndex(int i) { index = i; }
    std::string getDescription() const { return description.str(); }
    void setDescription(const std::string& d) { description.assign(d); }
    std::shared_ptr<IDevice> getDevice() const { return device; }
    std::string getExpression() const { return extras ? extras->expressionText : std::string(); }
    void setExpression(const std::string& text);   // stores the text only
    int getMillis() const { return extras ? extras->millis : 1000; }
    void setMillis(int ms) { ensureExtras().millis = ms; }
    bool isChanged() const;                        // value differs from lastValue

    // The value fields (read under the expression lock).
    double getValue() const;
    double getLastValue() const;
    std::string getStringValue() const;
    std::string getLastStringValue() const;
    std::vector<double> getArrayValues() const;

    // Typed readers: 0 (false, empty) for another type or an image of another size.
    bool getBit(int n) const;
    uint8_t getByte() const;
    uint16_t getWord() const;
    int16_t getInt() const;
    uint32_t getDWord() const;
    int32_t getInt32() const;
    double getDouble() const;
    int64_t getDateTimeUtc() const;
    uint64_t getDateTime() const;
    std::string getString() const;     // the image as text, every ";" as "??"
    std::vector<uint8_t> getRaw() const;

    // Device-order views (S7 write-back); empty for other types.
    std::vector<uint8_t> getByteBytes() const;
    std::vector<uint8_t> getWordBytes() const;
    std::vector<uint8_t> getDWordBytes() const;

    // Setters: each returns whether the value changed (compared with the value read
    // back from the current image); a setter of the wrong type returns false.
    bool setByte(uint8_t v);
    bool setWord(uint16_t v);
    bool setInt(int16_t v);
    bool setDWord(uint32_t v);
    bool setInt32(int32_t v);
    bool setDouble(double v);
    bool setDateTimeUtc(int64_t v);
    bool setString(const std::string& text);
    bool setBool(bool v, int bit);
    bool setValue(double x);
    bool setRaw(const std::vector<uint8_t>& bytes);
    bool rawEquals(const std::vector<uint8_t>& bytes) const;

    // Text form (packed when compress is set).
    std::string toString() const;
    // Text form before packing.
    std::string toPlainString() const;

    // Variable names: block name + "." + item name, then ":", "-", "+" become "." and
    // blanks, "[" and "]" are removed.
    std::string getVariableName(const std::string& blockName) const;
    std::string getLastValueName(const std::string& blockName) const;
    static std::string variableName(const std::string& blockName, const std::string& itemName);

    // lastValue = value, lastStringValue = stringValue.
    void snapshotLastValue();

    // Named bits (added only while settings are read).
    void addDataBit(const std::string& name, int position, bool forcedValue, bool forced,
                    bool inputType1, bool inputType2, const std::string& dataId);
    std::shared_ptr<DataBit> getDataBit(const std::string& name) const;
    std::map<std::string, std::shared_ptr<DataBit>> getDataBits() const;
    int getDataBitCount() const;
    // The named bit's value: a forced bit reads its forced value, any other bit the
    // item's bit at its position; false when the item has no bit of that name.
    bool readDataBit(const std::string& name) const;

    // The item's own expression (generic device): evaluated at most every millis ms,
    // its result stored with setValue. Returns changed.
    bool evaluateExpression();
    // Kept for the callers that follow the original order of construction; the
    // expression always compiles against the one shared symbol table.
    void registerSymbolTable() {}
    // Error report of the item's expression: one ERROR line and one debug message to
    // the server, then silence until a failure at least 3 s after the last report.
    void reportError(const std::string& text);

    // Registers the item's variables under the block name in the shared symbol table
    // (fills arrayValues with count zeros for ARRAY items). Logs the registration lines
    // when log is true. Called by DataBlock::addData.
    void registerVariables(const std::string& blockName, bool log);
    // Removes the item's variables from the symbol table when they are still bound to
    // this item.
    void unregisterVariables();
    // True when the item's value (or text) variable is registered and bound to it.
    bool hasValueVariable() const { return valueRegistered; }
    bool hasStringVariable() const { return stringRegistered; }

private:
    friend class DataManager;
    friend class DataBlock;

    // Marks the calling thread as holding the expression lock for the life of the
    // object (the copy-back of the data memory): the setters then neither take it again
    // nor look at the image twice.
    class HeldExpressionLock {
    public:
        HeldExpressionLock();
        ~HeldExpressionLock();
        HeldExpressionLock(const HeldExpressionLock&) = delete;
        HeldExpressionLock& operator=(const HeldExpressionLock&) = delete;

    private:
        bool previous;
    };

    // snapshotLastValue for a caller that holds the expression lock (the copy-back).
    void snapshotLastValueHeld() {
        lastValue = value;
        if (texts) texts->last = texts->value;
    }
    // Stores new value fields after an image change (expression lock held).
    void updateValueLocked(double v);
    void updateStringLocked(const std::string& s);
    // Image-changing helper shared by the fixed-size setters.
    template <typename Reader>
    bool storeImage(int wantedType1, int wantedType2, const std::vector<uint8_t>& image,
                    double newValue, Reader reader);
    // Numeric value of the current image by type (raw mutex held).
    double numericFromImageLocked() const;
    std::string plainTextLocked() const;

    // Field order keeps the object small (no padding holes): an item is about
    // 170 bytes plus its shared control block.
    std::shared_ptr<IDevice> device;
    std::string name;
    int type;
    int bitEndian;
    int count;
    int index = 1;
    double value = 0.0;
    double lastValue = 0.0;
    // What the copy-back reads for every visited item sits next to `value`.
    // The numeric value as last stored by a setter (expression lock): while `value`
    // still equals it, no expression changed the variable and the copy-back skips the
    // item without touching its image.
    double committedValue = 0.0;
    uint64_t copyStamp = 0;       // last copy-back that visited the item (expression lock)
    DataBlock* block = nullptr;   // the block that added the item (expression lock)
    // The text and previous text of a STRING item, the values of an ARRAY item: only
    // those two types have them (created with the item, never moved).
    struct TextPart {
        std::string value;
        std::string last;
        std::vector<double> array;
    };
    std::unique_ptr<TextPart> texts;
    // What only some items have (an expression of their own, named bits), kept apart so
    // that the many items without them stay small. Created when first needed: while
    // the settings are read, or under the expression lock for an expression.
    struct Extras {
        std::map<std::string, std::shared_ptr<DataBit>> dataBits;
        std::string expressionText;
        std::unique_ptr<CompiledExpression> expression;
        int millis = 1000;
        bool errorReported = false;
        SteadyTime lastEvaluation;
        SteadyTime lastErrorTime;
        // The block name the variables were registered under, when it is not the name
        // of the item's own block (an item registered on its own).
        std::string registeredBlock;
    };
    std::unique_ptr<Extras> extras;
    Extras& ensureExtras();
    ItemImage raw;
    CompactText description;
    mutable ItemLock mutex;
    bool compress;
    bool valueRegistered = false;
    bool stringRegistered = false;
    bool arrayRegistered = false;
    bool lastRegistered = false;   // the LAST_VALUE variable is bound to the item
    // The variables are registered under the name of `block` (else under
    // extras->registeredBlock); their names are built from it again to remove them.
    bool registeredInBlock = false;
    bool anyRegistered() const { return valueRegistered || stringRegistered || arrayRegistered || lastRegistered; }
    const std::string& registeredBlockName() const;
    void noteRegisteredUnder(const std::string& blockName);
};

}  // namespace vexo
