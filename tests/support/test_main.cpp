/* test_main: the main of every test program (quelmo_test in tests/CMakeLists.txt links it
 * in place of GoogleTest's). Before any test it makes sure the test root has its database
 * key, making one the first time, and hands that key to the store, so that the databases a
 * test writes in its own process and those quelmo.admin and quelmo.fast write and read
 * under the test root are all encrypted under the one key. */
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

class TestRootKey : public ::testing::Environment {
   public:
    void SetUp() override { quelmo_test::use_test_root_key(); }
};

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new TestRootKey);
    return RUN_ALL_TESTS();
}
