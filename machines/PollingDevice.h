#pragma once
// The runtime of a device that polls its machine in a thread of its own (Modbus, S7,
// FINS, FOCAS, Heidenhain, I/O board, OPC UA client). It owns everything that is not
// the protocol:
//  - the polling loop on the thread DeviceManager gives it (readRegisters(nullptr)):
//    every poll period one pass over the device's blocks; a stop requested by
//    DeviceManager ends the pause at once and a pass between two blocks;
//  - the connection: opened by the loop when it is down, with a pause of at least the
//    reconnect pause between two attempts (a refused connect never spins);
//  - reporting: each distinct failure is logged and reported (status message DEVSTAT,
//    "Connection closed <id> - <error>" at ERROR, DEBUG message) once per outage;
//  - the library handle: one mutex serialises every use of it between the device's
//    thread, the write pass, server writes and any other caller (withHandle());
//  - writes: one block write at a time, from reading the items to the last request, so
//    a writer never sends older values after a later one; a write the machine refuses
//    keeps the connection and the same values are offered again after 5 s at the
//    earliest; the block stays modified until a write succeeds;
//  - the read permission of the data memory's read pass (DataManager::readPermitted):
//    a poll never replaces values that wait to be written.
//
// A connector derives from it and supplies only its protocol (see the protected pure
// virtual functions); each returns an IoResult saying whether the link still stands.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machines/DeviceContext.h"
#include "machines/IDevice.h"
#include "machines/OutageReport.h"

namespace vexo {

class Data;

// Outcome of one protocol operation.
enum class IoStatus {
    Ok,
    // Nothing to do for this block (for example no item takes an address): the block is
    // left alone and not recorded.
    Skipped,
    // The machine refused the request (an exception answer, a request the library will
    // not send): a settings fault, the link stands. Reported once; the other blocks go on.
    Refused,
    // The link is gone (time-out, closed socket, no handle): the handle is released and
    // the next pass reconnects.
    Lost,
};

struct IoResult {
    IoStatus status = IoStatus::Ok;
    // The text logged and reported for a failure.
    std::string text;

    static IoResult ok() { return {}; }
    static IoResult skipped() { return {IoStatus::Skipped, {}}; }
    static IoResult refused(std::string t) { return {IoStatus::Refused, std::move(t)}; }
    static IoResult lost(std::string t) { return {IoStatus::Lost, std::move(t)}; }
    bool isOk() const { return status == IoStatus::Ok; }
};

// A block with its items, as the polling loop keeps them for the life of its thread.
struct PolledBlock {
    std::shared_ptr<DataBlock> block;
    std::vector<std::shared_ptr<Data>> items;
};

// Scratch of one block read, or the image of one block write, reused between calls.
// A connector uses the parts it needs; two images are equal when every part is.
struct BlockBuffer {
    std::vector<uint16_t> words;
    std::vector<uint8_t> bytes;
    int count = 0;
    bool operator==(const BlockBuffer&) const = default;
};

class PollingDevice : public IDeviceTCP {
public:
    PollingDevice(std::string id, DeviceContext context);
    ~PollingDevice() override;

    // Returns 0 at once: the polling loop opens the connection.
    int16_t connect() override { return 0; }
    // Releases the handle and marks the device not connected.
    void disconnect() override;
    // With no block: the polling loop (device thread) until a stop is requested. With
    // a block: one read of that block (the read pass of a connector without a thread of
    // its own, or a single-block request), opening the connection if needed but not
    // before the reconnect pause has passed since the last failed attempt; -1 when the
    // device is not connected afterwards.
    int readRegisters(std::shared_ptr<DataBlock> block) override;
    // Writes the block; 0 on success, 1 on failure (the block then stays modified).
    int writeRegisters(std::shared_ptr<DataBlock> block) override;
    // A polling connector has a thread of its own by default. One that the main loop's
    // read pass reads block by block (S7, FINS, OPC UA client) returns false: the same
    // runtime then runs inside readRegisters(block).
    bool hasOwnThread() const override { return true; }

    // Opens the connection: 0 on success, -1 on failure.
    int openConnection();
    // Releases the handle (the device's state is left as it is).
    void releaseContext();
    // One pass over the given blocks (tests, and single-block reads).
    void pollOnce(const std::vector<std::shared_ptr<DataBlock>>& blocks);

    // Pause between two passes of the polling loop (100 ms).
    void setPollPeriod(std::chrono::milliseconds period) { pollPeriod_ = period; }
    // Least pause after a failed connection attempt (100 ms), whatever the poll period.
    void setReconnectPause(std::chrono::milliseconds pause) { reconnectPause_ = pause; }
    // A link opened again during an outage counts as up only once a block has been
    // read through it (off by default). For a machine that accepts connections but
    // does not answer, so the device does not report itself up and down on every pass.
    void setConfirmByRead(bool on) { confirmByRead_ = on; }

    const DeviceContext& context() const { return context_; }

protected:
    // ---- the protocol, supplied by the connector ----------------------------------
    // Opens the library handle. Called on the polling thread with no lock held, while
    // the handle is released; install the new handle under lockHandle() at the end, so
    // a write pass meanwhile fails at once instead of waiting for a slow connect.
    // `quiet`: an outage is being retried, so the attempt logs nothing of its own.
    virtual IoResult openLink(bool quiet) = 0;
    // Releases the library handle (a no-op when there is none). Handle lock held.
    virtual void closeLink() = 0;
    // Reads the block from the machine into `scratch`. Handle lock held: do only the
    // library calls here (and return Lost when there is no handle).
    virtual IoResult readBlock(const PolledBlock& block, BlockBuffer& scratch) = 0;
    // Stores what readBlock read into the items; true when any item changed. No lock
    // held (storing takes the data memory's locks).
    virtual bool storeBlock(const PolledBlock& block, const BlockBuffer& scratch) = 0;
    // Builds the write image of the block from its items. Write lock held, handle not.
    virtual void encodeBlock(const DataBlock& block, BlockBuffer& image) = 0;
    // Sends the image. Handle lock held (return Lost when there is no handle).
    virtual IoResult writeBlock(const DataBlock& block, const BlockBuffer& image) = 0;

    // ---- the connector's own log lines (nothing by default) ------------------------
    virtual void onNoBlocks() {}    // the loop ends at once: no block names the device
    virtual void onLoopStart() {}
    virtual void onLoopEnd() {}
    virtual void onConnected() {}   // before the state turns connected

    // The handle mutex, for the connector's own calls outside the operations above.
    std::unique_lock<std::mutex> lockHandle() { return std::unique_lock<std::mutex>(handleMutex_); }
    // Runs f() with the handle lock held.
    template <class F>
    auto withHandle(F&& f) {
        std::lock_guard<std::mutex> lock(handleMutex_);
        return f();
    }

    // The destructor of a connector calls it: the handle is released while the
    // connector's closeLink() can still run.
    void shutdown();

private:
    void poll(std::vector<PolledBlock>& blocks, bool stoppable);
    void dropConnection(bool newFailure);
    static std::vector<PolledBlock> withItems(const std::vector<std::shared_ptr<DataBlock>>& blocks);

    DeviceContext context_;
    std::mutex handleMutex_;
    std::mutex openMutex_;  // one open or release at a time
    // One block write at a time; guards refusedWrites_ and the write image.
    std::mutex writeMutex_;
    struct RefusedWrite {
        BlockBuffer image;
        TimePoint at;
    };
    static constexpr std::chrono::seconds kRefusedWriteRetry{5};
    std::map<std::string, RefusedWrite> refusedWrites_;
    BlockBuffer writeImage_;
    std::chrono::milliseconds pollPeriod_{100};
    std::chrono::milliseconds reconnectPause_{100};
    void markUp();
    bool confirmByRead_ = false;
    std::atomic<bool> awaitingRead_{false};  // a reopened link waits for its first good read
    bool openFailed_ = false;  // guarded by openMutex_, with lastFailedOpen_
    TimePoint lastFailedOpen_{};
    OutageReport outage_;
};

}  // namespace vexo
