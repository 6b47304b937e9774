/* Tests of the owner check (peer-owner) on real connections to a listener of this
 * process: who may connect, what happens when the owner cannot be learned, and how
 * refusals reach the debug log. */
#include "peer-owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quelmo-utils.h"
#include "test_support.h"

using namespace quelmo_test;

namespace {

class PeerOwner : public ::testing::Test {
   protected:
    void SetUp() override {
        quelmo_init();
        reset_debug_log();
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        memset(&bound_, 0, sizeof(bound_));
        bound_.sin_family = AF_INET;
        bound_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(bound_);
        ASSERT_EQ(0, bind(listener_, reinterpret_cast<struct sockaddr *>(&bound_), sizeof(bound_)));
        ASSERT_EQ(0, listen(listener_, 64));
        ASSERT_EQ(0, getsockname(listener_, reinterpret_cast<struct sockaddr *>(&bound_), &length));
    }
    void TearDown() override {
        if (open_) peer_check_close(&check_);
        close(listener_);
    }

    void open_check(std::vector<uid_t> allowed) {
        ASSERT_EQ(0, peer_check_open(&check_, &bound_, allowed.data(), allowed.size()));
        open_ = true;
    }

    /* Connects to the listener and accepts; the caller's end in *caller. Returns the
     * accepted end, its peer address in *peer. */
    int connect_and_accept(int *caller, struct sockaddr_in *peer) {
        *caller = connect_tcp(ntohs(bound_.sin_port));
        socklen_t length = sizeof(*peer);
        return accept(listener_, reinterpret_cast<struct sockaddr *>(peer), &length);
    }

    /* Whether a connection of this process is served; both ends closed after. */
    bool own_connection_allowed() {
        int caller = -1;
        struct sockaddr_in peer;
        int accepted = connect_and_accept(&caller, &peer);
        bool allowed = peer_allowed(&check_, &peer);
        close(accepted);
        close(caller);
        return allowed;
    }

    int listener_ = -1;
    struct sockaddr_in bound_;
    PeerCheck check_;
    bool open_ = false;
};

/* When the kernel cannot tell who owns the other end, the connection is refused and the
 * reason logged, though this process's own user, whose connections are served, made it. */
TEST_F(PeerOwner, OwnerThatCannotBeLearnedIsRefusedAndLogged) {
    const struct {
        const char *what;
        std::function<void(PeerCheck *, int caller)> break_lookup;
    } cases[] = {
        {"the caller reset its connection before the check",
         [](PeerCheck *, int caller) {
             struct linger reset = {1, 0};
             setsockopt(caller, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
             close(caller);
         }},
        {"the diagnostics socket has gone",
         [](PeerCheck *check, int caller) {
             close(check->diag);
             check->diag = -1;
             close(caller);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_debug_log();
        open_check({getuid()});
        ASSERT_TRUE(own_connection_allowed());
        int caller = -1;
        struct sockaddr_in peer;
        int accepted = connect_and_accept(&caller, &peer);
        ASSERT_GE(accepted, 0);
        c.break_lookup(&check_, caller);
        EXPECT_FALSE(peer_allowed(&check_, &peer));
        close(accepted);
        std::vector<std::string> log = debug_messages();
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ(0u, log[0].rfind("Call refused: owner of the connection unknown: ", 0)) << log[0];
        peer_check_close(&check_);
        open_ = false;
    }
}

/* Sum of the refusals the log's "Call refused: " lines stand for. */
unsigned long refusals_logged() {
    unsigned long total = 0;
    for (const std::string &line : debug_messages()) {
        if (line.rfind("Call refused: ", 0) != 0) continue;
        size_t count = line.find(" (");
        total += count == std::string::npos ? 1 : std::stoul(line.substr(count + 2));
    }
    return total;
}

/* Refusals within a second of the last line are counted, and logged with their count once
 * the second is over (when the accept loop's wait ends at the due time) or at the stop. */
TEST_F(PeerOwner, SuppressedRefusalsAreLoggedWithinASecondAndAtTheStop) {
    open_check({getuid() + 1000});
    EXPECT_EQ(-1, peer_refusals_due_in_ms(&check_));
    for (int i = 0; i < 5; i++) ASSERT_FALSE(own_connection_allowed());
    EXPECT_EQ(1u, refusals_logged());
    int due = peer_refusals_due_in_ms(&check_);
    EXPECT_GT(due, 0);
    EXPECT_LE(due, 1000);
    peer_refusals_log(&check_, false);
    EXPECT_EQ(1u, refusals_logged()) << "logged before the second was over";
    std::this_thread::sleep_for(std::chrono::milliseconds(due));
    EXPECT_EQ(0, peer_refusals_due_in_ms(&check_));
    peer_refusals_log(&check_, false);
    EXPECT_EQ(5u, refusals_logged());
    EXPECT_EQ(-1, peer_refusals_due_in_ms(&check_));
    for (int i = 0; i < 3; i++) ASSERT_FALSE(own_connection_allowed());
    peer_refusals_log(&check_, true);
    EXPECT_EQ(8u, refusals_logged());
    std::string uid = std::to_string(getuid());
    EXPECT_EQ("Call refused: connection from uid " + uid + " (3 refused since the last such line)",
              debug_messages().back());
}

}  // namespace
