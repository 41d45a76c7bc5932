/*
 * Tests how a CNC is reached through the FOCAS function set, either from a shared library named by
 * VEXO_FOCAS_LIBRARY or from an in-memory simulator. Both follow the same order: open a handle
 * with cnc_allclibhndl3, pass it to the read functions, then free it. The simulator adds scripted
 * state, failures and call counts per address and port.
 */
#include "platform/Focas.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vf = vexo::platform::focas;

namespace {
// Sets an environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        // The old value is copied because setenv may invalidate the pointer getenv returned. had_
        // tells an unset variable from one set to an empty string, so the destructor restores the
        // right one.
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (had_) ::setenv(name_, old_.c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Just the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::string old_;
    bool had_ = false;
};
}  // namespace

// The vendor library is reached through dlopen with the vendor's names and record
// layout: a library exporting the five functions serves a device without relinking.
TEST(FocasLibrary, VendorLibraryIsLoadedFromTheConfiguredPath) {
    // Must be set before selectFocasBackend, which reads the path from the environment.
    EnvVar env("VEXO_FOCAS_LIBRARY", VEXO_FOCAS_TEST_LIBRARY);
    auto backend = vf::selectFocasBackend(false);
    ASSERT_TRUE(backend.library) << backend.error;
    unsigned short h = 0;
    EXPECT_EQ(backend.library->cnc_allclibhndl3("127.0.0.2", 8193, 10, &h), vf::EW_SOCKET);
    ASSERT_EQ(backend.library->cnc_allclibhndl3("127.0.0.1", 8193, 10, &h), vf::EW_OK);
    vf::ODBST st{};
    ASSERT_EQ(backend.library->cnc_statinfo(h, &st), 0);
    EXPECT_EQ(st.aut, 1);
    EXPECT_EQ(st.run, 3);
    vf::ODBDY2 dyn{};
    ASSERT_EQ(backend.library->cnc_rddynamic2(h, -1, sizeof(vf::ODBDY2), &dyn), 0);
    // 70000 does not fit in 16 bits (maximum 65535), so a field that is too narrow or misplaced
    // would show here.
    EXPECT_EQ(dyn.seqnum, 70000);
    vf::FocasLong numbers[3] = {6700, 6710, 6711};
    vf::IODBPRM prm[3];
    ASSERT_EQ(backend.library->cnc_rdparam_ext(h, numbers, 3, prm), 0);
    EXPECT_EQ(prm[2].datano, 6711);
    // The test library answers 6712 for parameter 6711, so a record read from the wrong slot would
    // not match.
    EXPECT_EQ(prm[2].data[0].prm_val, 6712);
    EXPECT_EQ(backend.library->cnc_freelibhndl(h), 0);
}

TEST(FocasLibrary, MissingLibraryIsReportedWithItsReason) {
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {nullptr, "FOCAS library not available: VEXO_FOCAS_LIBRARY names no library"},
        {"/nonexistent/libfwlib32.so", "FOCAS library not available: /nonexistent/libfwlib32.so"},
        {"libm.so.6", "FOCAS library not available: libm.so.6 has no function cnc_allclibhndl3"},
    };
    for (const auto& c : cases) {
        EnvVar env("VEXO_FOCAS_LIBRARY", c.path);
        auto backend = vf::selectFocasBackend(false);
        EXPECT_FALSE(backend.library);
        // rfind with position 0 is a prefix test, which leaves room for the loader's own message
        // after the path. libm.so.6 does load, so that row fails at the symbol lookup instead.
        EXPECT_EQ(backend.error.rfind(c.expected, 0), 0u) << backend.error;
    }
}

TEST(FocasSimulator, ScriptedFailuresCountDownAndHandlesDieWithTheLink) {
    vf::SimulatedFocasLibrary sim;
    sim.script("10.0.0.1", 8193, [](vf::SimulatedCnc& c) {
        c.aut = 1;
        c.seqnum = 70000;
        c.parameters[6711] = 42;
        // The pair is an error code and a count: two calls return -16 and the third succeeds.
        c.failures["cnc_statinfo"] = {-16, 2};
    });
    unsigned short h = 0;
    ASSERT_EQ(sim.cnc_allclibhndl3("10.0.0.1", 8193, 10, &h), 0);
    vf::ODBST st{};
    EXPECT_EQ(sim.cnc_statinfo(h, &st), -16);
    EXPECT_EQ(sim.cnc_statinfo(h, &st), -16);
    ASSERT_EQ(sim.cnc_statinfo(h, &st), 0);
    EXPECT_EQ(st.aut, 1);
    vf::FocasLong numbers[3] = {6700, 6710, 6711};
    vf::IODBPRM prm[3];
    ASSERT_EQ(sim.cnc_rdparam_ext(h, numbers, 3, prm), 0);
    EXPECT_EQ(prm[2].data[0].prm_val, 42);

    // Scripting the same address again changes the existing CNC and keeps its handle and call
    // counts. The open handle now answers EW_SOCKET but must still be freed, once; a second free
    // gives EW_HANDLE.
    sim.script("10.0.0.1", 8193, [](vf::SimulatedCnc& c) { c.reachable = false; });
    EXPECT_EQ(sim.cnc_statinfo(h, &st), vf::EW_SOCKET);
    EXPECT_EQ(sim.cnc_allclibhndl3("10.0.0.1", 8193, 10, &h), vf::EW_SOCKET);
    EXPECT_EQ(sim.cnc_freelibhndl(h), 0);
    EXPECT_EQ(sim.cnc_freelibhndl(h), vf::EW_HANDLE);
    EXPECT_EQ(sim.openHandles(), 0);
    // The refused connect is counted along with the successful one.
    EXPECT_EQ(sim.state("10.0.0.1", 8193).calls["cnc_allclibhndl3"], 2);
}

TEST(FocasSimulator, DefaultsFromText) {
    vf::SimulatedFocasLibrary sim;
    EXPECT_TRUE(sim.setDefaults("aut=1;run=3;emergency=1;seqnum=70000;6711=42;"));
    // An address nobody scripted starts from the defaults. Numeric keys such as 6711 become
    // parameters, named keys become fields.
    auto c = sim.state("any", 1);
    EXPECT_EQ(c.aut, 1);
    EXPECT_EQ(c.run, 3);
    EXPECT_EQ(c.emergency, 1);
    EXPECT_EQ(c.seqnum, 70000);
    EXPECT_EQ(c.parameters[6711], 42);
    EXPECT_FALSE(sim.setDefaults("aut=x;"));
    EXPECT_FALSE(sim.setDefaults("aut"));
}
