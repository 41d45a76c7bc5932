// A process that enqueues into an SQLite queue is killed with SIGKILL at random
// points; after every restart no acknowledged enqueue is lost and no number is
// stored twice or out of order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "link/QueueSQlite.h"
#include "machines/SQliteDevice.h"
#include "support/TempDir.h"

namespace vexo {
namespace {

[[noreturn]] void enqueueForever(const std::string& path, int first, int confirmFd) {
    QueueSQlite q("001", path);
    if (q.open() != 0) _exit(3);
    for (int n = first;; ++n) {
        if (!q.enqueue("MSG " + std::to_string(n))) _exit(4);
        // enqueue has returned: the message must survive from here on.
        if (write(confirmFd, &n, sizeof n) != sizeof n) _exit(5);
    }
}

std::vector<int> storedNumbers(QueueSQlite& q) {
    std::vector<int> numbers;
    for (auto& row : q.getDevice()->queryRows("SELECT MSG FROM WS_MSG ORDER BY ID;"))
        numbers.push_back(std::stoi(row["MSG"].substr(4)));
    return numbers;
}

TEST(QueueReliabilityTest, EveryEnqueuedNumberSurvivesSigkillExactlyOnceInOrder) {
    test::TempDir dir;
    const std::string path = dir.file("queue.db");
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<int> dequeued;  // taken out (as the link does after an acknowledgement)
    int next = 1;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            enqueueForever(path, next, fds[1]);
        }
        close(fds[1]);
        const int wanted = std::uniform_int_distribution<int>(0, 120)(rng);
        int confirmed = next - 1;
        for (int i = 0; i < wanted; ++i) {
            int n = 0;
            ASSERT_EQ(read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n)) << "child ended early";
            confirmed = n;
        }
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        close(fds[0]);

        QueueSQlite q("001", path);
        ASSERT_EQ(q.open(), 0);
        const std::vector<int> stored = storedNumbers(q);
        std::vector<int> all = dequeued;
        all.insert(all.end(), stored.begin(), stored.end());
        for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int>(i) + 1);
        ASSERT_GE(static_cast<int>(all.size()), confirmed);
        ASSERT_EQ(q.getQueueSize(), static_cast<int>(stored.size()));

        // Acknowledge a random part of what is queued, oldest first.
        const int take = std::uniform_int_distribution<int>(0, static_cast<int>(stored.size()))(rng);
        for (int i = 0; i < take; ++i) {
            const auto front = q.frontMessage();
            ASSERT_TRUE(front);
            dequeued.push_back(std::stoi(front->text.substr(4)));
            ASSERT_TRUE(q.dequeueMessage(front->id));
        }
        q.close();
        next = static_cast<int>(all.size()) + 1;
    }
}

}  // namespace
}  // namespace vexo
