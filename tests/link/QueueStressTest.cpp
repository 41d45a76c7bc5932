// Many producers, one consumer (as the link takes the front and removes exactly
// that message), and the main loop's size and duplicate tests, all at once.
// tools/test-tsan.sh runs these under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "CommandTestFixture.h"
#include "link/QueueManager.h"
#include "link/QueueMemory.h"
#include "link/QueueSQlite.h"
#include "support/TempDir.h"

namespace vexo {
namespace {

void stress(IQueue& q, int producers, int perProducer) {
    std::atomic<int> producing{producers};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i)
                EXPECT_TRUE(q.enqueue("DEVSTAT GW0001;" + std::to_string(p) + ";t;" + std::to_string(i) + ";x"));
            --producing;
        });
    }
    std::atomic<bool> stop{false};
    std::thread mainLoop([&] {  // the main loop's per-pass reads
        while (!stop) {
            (void)q.getQueueSize();
            (void)q.isWSMessageInQueue("DEVSTAT", "0", "%", "1");
            // Paced like the real main loop (much faster, though): no timing is checked.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::map<int, int> nextOf;  // producer -> next expected number
    int received = 0;
    while (received < producers * perProducer) {
        auto m = q.frontMessage();
        if (!m) {
            std::this_thread::yield();
            continue;
        }
        const auto p = std::stoi(m->text.substr(15));
        const auto rest = m->text.substr(m->text.find(";t;") + 3);
        const auto i = std::stoi(rest);
        ASSERT_EQ(i, nextOf[p]) << "producer " << p << " out of order";
        nextOf[p] = i + 1;
        ASSERT_TRUE(q.dequeueMessage(m->id));
        ++received;
    }
    for (auto& t : threads) t.join();
    stop = true;
    mainLoop.join();
    EXPECT_EQ(producing.load(), 0);
    EXPECT_EQ(q.getQueueSize(), 0);
}

class QueueStressTest : public test::CommandTest {};

TEST_F(QueueStressTest, MemoryQueueManyProducers) {
    config_->setMaxQueue(-1);  // no drops: every message must arrive
    QueueMemory q("001");
    q.open();
    stress(q, 8, 500);
}

TEST_F(QueueStressTest, SQliteQueueManyProducers) {
    test::TempDir dir;
    QueueSQlite q("001", dir.file("stress.db"));
    ASSERT_EQ(q.open(), 0);
    stress(q, 6, 40);
}

TEST_F(QueueStressTest, ManagerLookupsWhileTheRegistryIsRebuilt) {
    QueueManager m;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop)
            if (auto q = m.getQueue("001")) q->enqueue("x");
    });
    for (int i = 0; i < 200; ++i) {
        m.closeAll();
        m.addDefaultMemoryQueue();
        m.openAll();
    }
    stop = true;
    reader.join();
}

}  // namespace
}  // namespace vexo
