/*
 * Runs a marking unit and its attached label printer as one device with one alarm list. Status
 * requests to both sides, and commands to the unit, share a channel that carries one request at a
 * time: writeMessage() sends or queues, freeChannel() ends the current request after a reply,
 * failure or disconnect, and drainQueue() sends the next. Unit replies land in status_ and ready_
 * and are then published on the OPC UA server. A simulated unit sends nothing for its operations
 * and changes that state directly. mutex_ guards the state and channelMutex_ the channel; neither
 * is recursive, so publishing and closing happen after they are released.
 */
#include "printers/MACSAIDBlocks.h"

#include <open62541/server.h>

#include <cmath>
#include <thread>

#include "core/Log.h"
#include "data/DataBlock.h"
#include "data/DataManager.h"
#include "machines/OPCUAServerDevice.h"

namespace vexo {

namespace {

constexpr uint32_t STOP_ERROR = 1u << 2;        // errors1 bit 2, "Stop error"
constexpr uint32_t NO_LABEL_ERROR = 1u << 26;   // errors2 bit 26, "Printer No Label error"

std::string toText(const macsa::Bytes& b) { return std::string(b.begin(), b.end()); }

// A value of a block item for a 32-bit word (or an 8-bit priority): finite, not
// negative and in range, truncated toward zero; false otherwise.
bool toWord(double v, double max, uint32_t& out) {
    // The range is tested before the cast because converting an out-of-range double to uint32_t is
    // undefined. With max 255, 255.9 passes and becomes 255, 256.0 is refused, and -0.5 passes and
    // becomes 0.
    if (!std::isfinite(v) || v <= -1.0 || v >= max + 1.0) return false;
    out = static_cast<uint32_t>(std::trunc(v < 0 ? 0 : v));
    return true;
}

}  // namespace

// ---------------------------------------------------------------- unit connection

MACSAIDUnit::MACSAIDUnit(std::string ip, int port, asio::io_context& io, bool simulated)
    : TcpPeripheral("MACSA IDBlocks", std::move(ip), port, io, simulated) {}

void MACSAIDUnit::setReplyHandler(ReplyHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void MACSAIDUnit::handleReply(const std::string& reply) {
    // Copied under the lock and called outside it, so a handler may take its time or replace
    // itself without blocking on mutex_.
    ReplyHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (handler) handler(reply);
}

// ---------------------------------------------------------------- device

MACSAIDBlocks::MACSAIDBlocks(std::string id, ConnectionParams params, asio::io_context& io, Variant variant,
                             std::shared_ptr<LabelPrinter> printer)
    : IDeviceOPCUA(std::move(id), params),
      variant_(variant),
      printer_(std::move(printer)),
      unit_(std::make_shared<MACSAIDUnit>(params.ip, params.port, io, params.simulated)),
      simulated_(params.simulated) {
    printer_->attachToUnit();
}

MACSAIDBlocks::~MACSAIDBlocks() {
    unit_->shutdown();
    printer_->shutdown();
    UA_NodeId_clear(&objectNodeId_);
}

// The drivers report to this device only while it lives (they hold it weakly).
void MACSAIDBlocks::attach() {
    {
        std::lock_guard lock(mutex_);
        if (attached_) return;
        attached_ = true;
    }
    std::weak_ptr<IDevice> weak = weak_from_this();
    // Once the device is gone, lock() gives null, the cast keeps it null, and each callback below
    // does nothing. Capturing a shared_ptr instead would form a cycle, since the device owns both
    // drivers.
    auto self = [weak] { return std::static_pointer_cast<MACSAIDBlocks>(weak.lock()); };
    TcpPeripheral::Callbacks unit;
    unit.onStatus = [self](int state, const std::string& text) {
        if (auto d = self()) d->onUnitStatus(state, text);
    };
    unit.onDone = [self] {
        if (auto d = self()) d->freeChannel(1);
    };
    unit_->setCallbacks(std::move(unit));
    unit_->setReplyHandler([self](const std::string& reply) {
        if (auto d = self()) d->onUnitReply(reply);
    });
    TcpPeripheral::Callbacks printer;
    printer.onStatus = [self](int state, const std::string&) {
        if (auto d = self()) d->onPrinterStatus(state);
    };
    printer.onDone = [self] {
        if (auto d = self()) d->onPrinterDone();
    };
    printer_->setCallbacks(std::move(printer));
}

void MACSAIDBlocks::createDataBlocks() {
    auto self = shared_from_this();
    const char* name = variant_.blockName;
    auto block = std::make_shared<DataBlock>(name, name, name, 0, self);
    block->setWritable(1);
    // writeRegisters() looks these items up with its own list of names, so both lists must change
    // together; an item it cannot find makes it skip the whole write.
    for (const char* item : {"CURRENT_ERRORS_1", "CURRENT_ERRORS_2", "CURRENT_WARNINGS", "CURRENT_ERROR_PRIORITY",
                             "CURRENT_WARNING_PRIORITY", variant_.printerItem, "PRINT"})
        block->addData(item, 15, 1, 1, false, "", 1000, 1, "");
    DataManager::getInstance()->addDataBlock(block);
    std::lock_guard lock(mutex_);
    block_ = std::move(block);
}

int16_t MACSAIDBlocks::connect() {
    bool missing;
    {
        std::lock_guard lock(mutex_);
        released_ = false;
        missing = !block_;
    }
    attach();
    if (missing) createDataBlocks();
    // Connected or still connecting counts as success, which lets tick() call this repeatedly for
    // a simulated unit. Only a failed attempt gives -1, with the driver's error kept when it has
    // one.
    if (unit_->getState() != TcpPeripheral::DISCONNECTED) return 0;
    if (unit_->connect() != 0) {
        const std::string error = unit_->getLastError();
        if (!error.empty()) setLastError(error);
        return -1;
    }
    publishStatus();
    return 0;
}

void MACSAIDBlocks::onUnitStatus(int state, const std::string& text) {
    if (!text.empty() || state == TcpPeripheral::CONNECTED) sendDebugMessage(text);
    if (state == TcpPeripheral::CONNECTED) {
        {
            std::lock_guard lock(mutex_);
            connectionStatus_ = true;
            // A simulated unit comes up stopped, with the stop error raised: errors1 goes from 0
            // to 4. start() clears it.
            if (simulated_) {
                ready_ = false;
                status_.errors1 |= STOP_ERROR;
            }
        }
        setConnected(true);
        publishStatus();
        if (simulated_) publishAlarms();
    } else if (state == TcpPeripheral::DISCONNECTED) {
        if (!text.empty()) setLastError(text);
        {
            std::lock_guard lock(mutex_);
            connectionStatus_ = false;
        }
        if (isConnected()) setConnected(false);
        publishStatus();
        // The request under way will get no reply on a closed connection; freeing the channel lets
        // the printer's queued requests go on.
        freeChannel(1);
    }
}

// Closes the unit's connection but leaves released_ alone, so tick() keeps trying to reconnect.
// onClose() is what ends the device until connect() is called again.
void MACSAIDBlocks::disconnect() {
    if (simulated_) return;
    unit_->close();
}

void MACSAIDBlocks::onClose() {
    if (!simulated_) printer_->close();
    // The block holds this device; letting go of it here breaks that cycle.
    std::shared_ptr<DataBlock> block;
    // Locked after the local is declared, so the block is let go after the unlock and its
    // destructor runs without mutex_ held.
    std::lock_guard lock(mutex_);
    block.swap(block_);
    released_ = true;
}

void MACSAIDBlocks::tick() {
    {
        std::lock_guard lock(mutex_);
        if (released_) return;
    }
    attach();
    const TimePoint t = now();
    // The first tick starts the period, so the first poll comes one POLL_PERIOD later.
    if (!lastPoll_) lastPoll_ = t;
    if (isConnected() && unit_->getState() == TcpPeripheral::CONNECTED && !simulated_) {
        if (t - *lastPoll_ >= POLL_PERIOD) {
            // The printer's status request follows the unit's on the channel: it is
            // sent when the unit has answered, never by sleeping here.
            writeMessage(1, toText(macsa::statusRequest()), true);
            writeMessage(2, "", true);
            lastPoll_ = now();
        }
    } else if (!getBlock() || simulated_) {
        connect();
    } else {
        unit_->connectIfDisconnected();
    }
    // The printer is brought up only while the unit is connected, but an existing printer
    // connection is not closed here when the unit drops.
    if (isConnected()) printer_->connectIfDisconnected();
}

int MACSAIDBlocks::readRegisters(std::shared_ptr<DataBlock> block) {
    if (!isConnected() && connect() == -1) return -1;
    if (!block) return -1;
    notifyChanged(block);
    return 0;
}

int MACSAIDBlocks::writeRegisters(std::shared_ptr<DataBlock> block) {
    if (!isConnected() && connect() == -1) return -1;
    if (!block) return -1;
    const char* names[] = {"CURRENT_ERRORS_1", "CURRENT_ERRORS_2", "CURRENT_WARNINGS", "CURRENT_ERROR_PRIORITY",
                           "CURRENT_WARNING_PRIORITY", variant_.printerItem, "PRINT"};
    double values[7] = {};
    for (int i = 0; i < 7; ++i) {
        std::shared_ptr<Data> item;
        // The first item whose name contains the wanted text wins, so a new item with a longer
        // name holding one of these texts could take over when it stands earlier in the block.
        for (const auto& d : block->getItems()) {
            if (d->getName().find(names[i]) != std::string::npos) {
                item = d;
                break;
            }
        }
        if (!item) {
            bool first;
            {
                std::lock_guard lock(mutex_);
                first = !missingItemLogged_;
                missingItemLogged_ = true;
            }
            if (first) {
                VLOG_ERROR << "MACSA IDBlocks block " << block->getName() << " has no item " << names[i]
                           << ": its writes are skipped";
            }
            block->clearModified();
            return 0;
        }
        values[i] = item->getValue();
    }
    uint32_t e1, e2, w, ep, wp, printerWord;
    // All words are checked before the first one is applied, so a refused block changes neither
    // the printer's status word nor the unit's state.
    if (!toWord(values[0], 4294967295.0, e1) || !toWord(values[1], 4294967295.0, e2) ||
        !toWord(values[2], 4294967295.0, w) || !toWord(values[3], 255.0, ep) || !toWord(values[4], 255.0, wp) ||
        !toWord(values[5], 4294967295.0, printerWord)) {
        VLOG_ERROR << "MACSA IDBlocks block " << block->getName()
                   << " refused: a value is not a number in the range of its word";
        block->clearModified();
        return 0;
    }
    printer_->setStatusWord(printerWord);
    const bool print = values[6] == 1.0;

    bool errorsChanged = false, warningsChanged = false;
    {
        std::lock_guard lock(mutex_);
        // r becomes the new errors2. Without a print, e2 is taken only while labels are queued;
        // otherwise the old word stays, including a raised no-label bit. A print while ready uses
        // up one label: with 2 queued, the three counters rise by one and 1 label is left. With
        // none queued, e2 = 0 becomes 67108864 (bit 26). A print while not ready just takes e2.
        uint32_t r = status_.errors2;
        if (!print) {
            if (queuedLabels_ > 0) r = e2;
        } else if (ready_) {
            if (queuedLabels_ > 0) {
                ++status_.accumulated;
                ++status_.partial;
                ++status_.total;
                --queuedLabels_;
                r = e2;
            } else {
                r = e2 | NO_LABEL_ERROR;
            }
        } else {
            r = e2;
        }
        if (e1 != status_.errors1) {
            // While the unit is not ready the stop error stays raised whatever the block says: e1
            // = 1 is stored as 1 | 4 = 5.
            status_.errors1 = ready_ ? e1 : (e1 | STOP_ERROR);
            errorsChanged = true;
        }
        if (r != status_.errors2) {
            status_.errors2 = r;
            errorsChanged = true;
        }
        if (w != status_.warnings) {
            status_.warnings = w;
            warningsChanged = true;
        }
        // A changed priority, the warning one included, counts as an error change and so stops the
        // unit below. A changed warnings word alone only republishes the alarms.
        if (ep != status_.errorPriority || wp != status_.warningPriority) {
            status_.errorPriority = static_cast<uint8_t>(ep);
            status_.warningPriority = static_cast<uint8_t>(wp);
            errorsChanged = true;
        }
    }
    // Published with mutex_ released, because snapshot() and alarmRecords() lock it themselves.
    publishStatus();
    if (warningsChanged || errorsChanged) publishAlarms();
    if (errorsChanged) {
        // A physical action on a real unit: say why it stops.
        VLOG_INFO << "MACSA IDBlocks block " << block->getName() << " changed the error values (CURRENT_ERRORS_1="
                  << e1 << " CURRENT_ERRORS_2=" << e2 << " CURRENT_ERROR_PRIORITY=" << ep
                  << " CURRENT_WARNING_PRIORITY=" << wp << "): stopping the unit";
        stop();
    }
    block->clearModified();
    return 0;
}

int MACSAIDBlocks::getDataTypeSize(int type) const {
    switch (type) {
        case 0: case 1: case 11: case 12: return 1;
        case 2: case 4: case 9: return 2;
        case 3: case 8: case 10: return 4;
        case 14: return 8;
        default: return 0;
    }
}

// ---------------------------------------------------------------- message channel

bool MACSAIDBlocks::sideConnected(int target) const {
    // The unit must be up both in the device's connected flag and in its driver; the printer has
    // no flag here, so its driver's state decides.
    return target == 1 ? isConnected() && unit_->getState() == TcpPeripheral::CONNECTED
                       : printer_->getState() == TcpPeripheral::CONNECTED;
}

// True means sent, queued, or covered by an equal poll already in line, so it does not prove that
// the bytes have left. False means the side is down, the queue is full, the send failed, or that
// same side has just timed out.
bool MACSAIDBlocks::writeMessage(int target, std::string bytes, bool poll) {
    if (!sideConnected(target)) return false;
    int closeSide = 0;
    {
        std::lock_guard lock(channelMutex_);
        if (busy_) {
            if (now() - sentAt_ < MESSAGE_WAIT) {
                // One waiting poll per side is enough; without this check a slow side would fill
                // the queue with polls and commands would be refused.
                for (const Request& q : queue_)
                    if (poll && q.poll && q.target == target) return true;  // already in line
                if (queue_.size() >= MAX_QUEUED) {
                    VLOG_ERROR << "MACSA IDBlocks request dropped: " << MAX_QUEUED << " requests already wait";
                    return false;
                }
                queue_.push_back(Request{target, std::move(bytes), poll});
                return true;
            }
            VLOG_ERROR << (target == 1 ? "WriteMessage IDBlocks Semaphore timeout"
                                       : "WriteMessage PRINTER Semaphore timeout");
            // The overdue request is noticed here, when another one arrives. Its side is
            // remembered and closed further down, once channelMutex_ is free.
            closeSide = lastTarget_;
            busy_ = false;
        }
        // Claims the channel when it was free (closeSide 0) or when the other side timed out. If
        // the printer (2) is overdue and a unit request (1) arrives, the channel passes to 1 and
        // the printer is closed. If the unit itself is overdue, nothing is claimed and the new
        // unit request is dropped.
        if (closeSide != target) {
            busy_ = true;
            lastTarget_ = target;
            sentAt_ = now();
        }
    }
    // The side that did not answer is closed; a request to that same side is dropped.
    if (closeSide == 1) unit_->close();
    // A disconnect report ends in freeChannel(), which locks channelMutex_, hence no lock here.
    // When the other side has taken over, lastTarget_ already names it, so a report from the
    // closed side cannot free the new request's channel.
    if (closeSide == 2) printer_->close();
    if (closeSide == target) {
        drainQueue();
        return false;
    }

    bool ok;
    if (target == 1) {
        std::weak_ptr<IDevice> weak = weak_from_this();
        // A failed write frees the channel at once. After a good write it stays busy until the
        // driver reports done or disconnected, or until a later request finds it overdue.
        ok = unit_->send(std::move(bytes), true, [weak](bool sent) {
            if (auto d = weak.lock(); d && !sent) static_cast<MACSAIDBlocks&>(*d).freeChannel(1);
        });
    } else {
        // The driver builds its own request, so the bytes are unused for the printer. When it
        // sends nothing it returns false, and the channel is freed below.
        ok = printer_->requestStatus();
    }
    if (!ok) freeChannel(target);
    return ok;
}

void MACSAIDBlocks::freeChannel(int side) {
    {
        std::lock_guard lock(channelMutex_);
        // A report from the side that does not hold the channel is ignored: with the unit's
        // request under way, a printer disconnect must not let a second request out.
        if (!busy_ || lastTarget_ != side) return;
        busy_ = false;
    }
    drainQueue();
}

// Sends the requests in line until one is under way (a side that is down drops its
// requests).
void MACSAIDBlocks::drainQueue() {
    for (;;) {
        Request next;
        {
            std::lock_guard lock(channelMutex_);
            if (busy_ || queue_.empty()) return;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        // If the side is down, writeMessage() returns before touching the channel and the loop
        // takes the next request. If it was sent, busy_ ends the loop. Should another thread claim
        // the channel after the unlock above, the request goes back to the end of the queue. Each
        // pass removes a request first, so the recursion through freeChannel() works on a shorter
        // queue.
        writeMessage(next.target, std::move(next.bytes), next.poll);
    }
}

void MACSAIDBlocks::onPrinterStatus(int state) {
    if (state == TcpPeripheral::DISCONNECTED) freeChannel(2);
}

void MACSAIDBlocks::onPrinterDone() {
    // A done report is not enough by itself: while the printer still owes a status reply, the
    // channel stays with it.
    if (!printer_->isAwaitingReply()) freeChannel(2);
}

// ---------------------------------------------------------------- unit state

void MACSAIDBlocks::onUnitReply(const std::string& reply) {
    if (!isConnected()) return;
    const macsa::Reply r = macsa::parseReply(reply);
    switch (r.kind) {
        case macsa::ReplyKind::NotValidated:
            VLOG_ERROR << "MACSA IDBLOCKS NOT VALIDATED RESPONSE";
            return;
        case macsa::ReplyKind::Command:
            VLOG_DEBUG << "MACSA IDBlocks OFFLINE Command response received";
            return;
        case macsa::ReplyKind::Ignored:
            return;
        case macsa::ReplyKind::Status:
            break;
    }
    // Called before the comparison, not inside it, so that every status reply consumes the
    // printer's change mark. A change on the printer alone thus also republishes the shared list.
    // The counters are not compared, as publishStatus() writes them after each status reply.
    bool changed = printer_->takeStatusChanged();
    {
        std::lock_guard lock(mutex_);
        const macsa::UnitStatus& s = r.status;
        changed = changed || s.errors1 != status_.errors1 || s.errors2 != status_.errors2 ||
                  s.warnings != status_.warnings || s.errorPriority != status_.errorPriority ||
                  s.warningPriority != status_.warningPriority;
        status_ = s;
        // From this reply's words, not the previous one's.
        ready_ = s.errors1 == 0 && s.errors2 == 0;
    }
    publishStatus();
    if (changed) publishAlarms();
}

std::vector<AlarmRecord> MACSAIDBlocks::alarmRecords() const {
    std::lock_guard lock(mutex_);
    return macsa::unitAlarms(status_);
}

void MACSAIDBlocks::publishAlarms() {
    std::string key;
    {
        std::lock_guard lock(mutex_);
        key = objectIdText_;
    }
    // The order matters: the unit's records go in first, the printer adds its own to that list,
    // and publishing comes last so that clients see both together.
    OPCUAServerDevice::setAlarmList(key, alarmRecords());
    // The attached printer adds its alarms to the same list.
    if (printer_->isEmbedded()) printer_->publishStatus();
    OPCUAServerDevice::publishAlarmList(key);
}

void MACSAIDBlocks::publishStatus() {
    const Snapshot s = snapshot();
    // objectIdText_ and namespaceIndex_ are set under the same lock in addOPCUANodes(), so a text
    // that is not empty means the namespace read below is set too.
    if (s.objectIdText.empty()) return;  // no nodes yet: addOPCUANodes publishes
    UA_UInt16 ns;
    {
        std::lock_guard lock(mutex_);
        ns = namespaceIndex_;
    }
    OPCUAServerDevice::writeUInt32Node(ns, "partial_counter", s.status.partial);
    OPCUAServerDevice::writeUInt32Node(ns, "accumulated_counter", s.status.accumulated);
    OPCUAServerDevice::writeUInt32Node(ns, "total_counter", s.status.total);
    OPCUAServerDevice::writeBooleanNode(ns, "ready", s.ready);
    OPCUAServerDevice::writeStringNode(ns, "idblocks_ip", unit_->getIp());
    OPCUAServerDevice::writeBooleanNode(ns, "idblocks_conn_status", s.connectionStatus);
}

// Copies all fields under one lock, so the counters and flags in a snapshot belong to the same
// moment.
MACSAIDBlocks::Snapshot MACSAIDBlocks::snapshot() const {
    std::lock_guard lock(mutex_);
    return Snapshot{status_, ready_, connectionStatus_, queuedLabels_, objectIdText_};
}

std::shared_ptr<DataBlock> MACSAIDBlocks::getBlock() const {
    std::lock_guard lock(mutex_);
    return block_;
}

// ---------------------------------------------------------------- operations

bool MACSAIDBlocks::start() {
    if (simulated_) {
        bool blocked = false;
        // An alarm of type 2 blocks the simulated start unless its code is 102 or 141.
        // alarmRecords() locks mutex_, so this loop has to finish before the lock below.
        for (const AlarmRecord& a : alarmRecords())
            blocked = blocked || (a.type == 2 && a.code != 102 && a.code != 141);
        {
            std::lock_guard lock(mutex_);
            ready_ = !blocked;
            if (ready_) {
                // Cleared only when the start goes through; a blocked start leaves both error
                // words as they were.
                status_.errors1 &= ~STOP_ERROR;
                status_.errors2 &= ~NO_LABEL_ERROR;
            }
        }
        publishStatus();
        publishAlarms();
        return true;
    }
    // Checked before the printer is started, so that a unit that is down does not leave the
    // printer started on its own.
    if (!sideConnected(1)) return false;
    printer_->start();
    // The printer's start bypasses the channel, and the pause holds up the calling thread before
    // the unit's start is sent, so no mutex may be held by a caller inside this class.
    std::this_thread::sleep_for(startPause_);
    return writeMessage(1, toText(macsa::startRequest()), false);
}

bool MACSAIDBlocks::stop() {
    if (simulated_) {
        {
            std::lock_guard lock(mutex_);
            ready_ = false;
            status_.errors1 |= STOP_ERROR;
        }
        publishStatus();
        publishAlarms();
        return true;
    }
    // Only the unit is told to stop; the printer gets no stop command from here.
    return writeMessage(1, toText(macsa::stopRequest()), false);
}

bool MACSAIDBlocks::sendLabel(const std::string& label) {
    // Labels for a real printer go straight to its driver, outside the channel, so they do not
    // wait for a status reply.
    if (!simulated_) return printer_->sendLabel(label);
    VLOG_INFO << "LABEL RECEIVED: \n" << label;
    bool cleared;
    {
        std::lock_guard lock(mutex_);
        // Remembered before the bit is cleared, so the alarm list is republished only when a
        // no-label error really went away. A first label after that error takes errors2 from
        // 67108864 to 0 and queuedLabels_ from 0 to 1.
        cleared = (status_.errors2 & NO_LABEL_ERROR) != 0;
        status_.errors2 &= ~NO_LABEL_ERROR;
        ++queuedLabels_;
    }
    if (cleared) publishAlarms();
    publishStatus();
    return true;
}

bool MACSAIDBlocks::resetBuffer() {
    if (!simulated_) return printer_->resetBuffer();
    {
        std::lock_guard lock(mutex_);
        // Drops the labels but raises no error; the next print while ready finds none queued and
        // sets the no-label bit.
        queuedLabels_ = 0;
    }
    publishStatus();
    return true;
}

bool MACSAIDBlocks::resetCounter(uint8_t which) {
    if (which > 1) return false;
    if (simulated_) {
        {
            std::lock_guard lock(mutex_);
            (which == 0 ? status_.partial : status_.accumulated) = 0;
        }
        publishStatus();
        return true;
    }
    // The request carries both counters, so the one to keep is sent back with its last known
    // value: with partial 5 and accumulated 40, resetting 0 sends (0, 40) and resetting 1 sends
    // (5, 0). status_ itself changes with a later status reply.
    macsa::UnitStatus s = snapshot().status;
    return writeMessage(1,
                        toText(which == 0 ? macsa::setCountersRequest(0, s.accumulated)
                                          : macsa::setCountersRequest(s.partial, 0)),
                        false);
}

// ---------------------------------------------------------------- OPC UA

void MACSAIDBlocks::addOPCUANodes() {
    // Without a server nothing is registered and objectIdText_ stays as it was, so a later call
    // can still build the nodes.
    if (!OPCUAServerDevice::getServer()) return;
    attach();
    UA_NodeId object = OPCUAServerDevice::registerNode("MACSAIDBlocks", "idblocks_",
                                                       "MACSA idBlocks Label applicator system");
    const UA_UInt16 ns = object.namespaceIndex;
    const std::string idText = nodeIdText(object);

    UA_NodeId status = OPCUAServerDevice::addObjectNode(ns, object, "system_status", "system_status",
                                                        "System general status (idBlocks + printer)");
    UA_NodeId counters = OPCUAServerDevice::addObjectNode(ns, object, "counters", "counters", "idBlocks counters");
    UA_NodeId connection = OPCUAServerDevice::addObjectNode(ns, object, "connection_status", "connection_status",
                                                            "Connection status between tarvex and attached devices");
    UA_NodeId idBlocks = OPCUAServerDevice::addObjectNode(ns, connection, "id_blocks", "id_blocks", "");
    OPCUAServerDevice::addAlarmsListVariable(idText, status);
    // The first argument has to agree with the writer publishStatus() uses for the node: 0 is
    // written as a Boolean, 7 as a UInt32 and 11 as a string.
    OPCUAServerDevice::addVariableNode(0, "System ready to P&A", "ready", "ready", status);
    OPCUAServerDevice::addVariableNode(7, "Total number of P&A cycles done", "total_counter", "total_counter",
                                       counters);
    OPCUAServerDevice::addVariableNode(7, "Partial counter of P&A cycles done", "partial_counter", "partial_counter",
                                       counters);
    OPCUAServerDevice::addVariableNode(7, "Accumulated counter of P&A cycles done", "accumulated_counter",
                                       "accumulated_counter", counters);
    OPCUAServerDevice::addVariableNode(11, "idBlocks IP address", "idblocks_ip", "idblocks_ip", idBlocks);
    OPCUAServerDevice::addVariableNode(0, "idBlocks connection status (True=established)", "idblocks_conn_status",
                                       "idblocks_conn_status", idBlocks);
    {
        std::lock_guard lock(mutex_);
        // Frees the id of an earlier registration; UA_NodeId_copy() overwrites its target, so a
        // second call would otherwise leak it.
        UA_NodeId_clear(&objectNodeId_);
        UA_NodeId_copy(&object, &objectNodeId_);
        objectIdText_ = idText;
        namespaceIndex_ = ns;
    }
    // Passing the folders puts the printer's variables under this object. The local ids are
    // cleared only afterwards, since the printer is given pointers to them.
    printer_->addOPCUANodes(&object, &status, &connection);
    UA_NodeId_clear(&idBlocks);
    UA_NodeId_clear(&connection);
    UA_NodeId_clear(&counters);
    UA_NodeId_clear(&status);
    UA_NodeId_clear(&object);
    // What was known before the nodes existed is shown now.
    publishStatus();
    publishAlarms();
}

void MACSAIDBlocks::addOPCUAMethods() {
    UA_NodeId object;
    UA_UInt16 ns;
    {
        std::lock_guard lock(mutex_);
        // addOPCUANodes() must have run first; without an object there is nothing to hang the
        // methods on. The copy below stays valid after the lock is released, even if the member is
        // replaced.
        if (UA_NodeId_isNull(&objectNodeId_)) return;
        UA_NodeId_copy(&objectNodeId_, &object);
        ns = namespaceIndex_;
    }
    // "Result" 0 when the operation acted, 1 when it could not.
    std::weak_ptr<MACSAIDBlocks> weak = std::static_pointer_cast<MACSAIDBlocks>(shared_from_this());
    auto act = [weak](auto operation) -> PrinterOpcUaMethods::Action {
        return [weak, operation](const MethodInput& in) -> std::optional<bool> {
            auto device = weak.lock();
            if (!device) return std::nullopt;
            return operation(*device, in);
        };
    };
    using Argument = PrinterOpcUaMethods::Argument;
    // The operations run in the thread that calls the method, so set_start_stop with true includes
    // the pause in start(). A reset_counter call without a usable byte becomes 0xFF, which
    // resetCounter() refuses because it is above 1.
    methods_.add(object, ns,
                 {
                     {"send_label", "send_label", Argument{"Label", UA_NS0ID_STRING, "Label Content"}, "Result",
                      act([](MACSAIDBlocks& d, const MethodInput& in) { return d.sendLabel(in.text()); })},
                     {"set_start_stop", "Send start or stop",
                      Argument{"status", UA_NS0ID_BOOLEAN, "True (start) / False (stop)"}, "0=OK; 1=NOK Generic;",
                      act([](MACSAIDBlocks& d, const MethodInput& in) { return in.boolean() ? d.start() : d.stop(); })},
                     {"reset_buffer", "reset_buffer", std::nullopt, "Result",
                      act([](MACSAIDBlocks& d, const MethodInput&) { return d.resetBuffer(); })},
                     {"reset_counter", "Reset counter",
                      Argument{"counter", UA_NS0ID_BYTE, "uint8 ( 0 = partial_counter, 1 = accumulated_counter)"},
                      "0=OK; 1=NOK Generic;",
                      act([](MACSAIDBlocks& d, const MethodInput& in) { return d.resetCounter(in.byte().value_or(0xFF)); })},
                 });
    UA_NodeId_clear(&object);
}

}  // namespace vexo
