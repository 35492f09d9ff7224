// Installed set-user-ID root, distpeek reads a saved capture as its caller: a file the
// caller may not read fails as any unreadable file does, whether or not it exists. Only
// a live interface is opened with the raised rights, which are then given up for good.
#include <gtest/gtest.h>

#include <pcap/pcap.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/capture.h"
#include "support/expect.h"
#include "support/live.h"

namespace {

constexpr uid_t nobody = 65534;
const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// What the library says when nobody opens path.
std::string open_error_as_nobody(const std::string& path) {
    int p[2];
    if (pipe(p) != 0) return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        char e[PCAP_ERRBUF_SIZE] = "opened";
        if (setresgid(nobody, nobody, nobody) == 0 && setresuid(nobody, nobody, nobody) == 0)
            pcap_open_offline(path.c_str(), e);
        (void)!write(p[1], e, strlen(e));
        _exit(0);
    }
    close(p[1]);
    std::string text;
    char buf[PCAP_ERRBUF_SIZE];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    close(p[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

class SetUserIdRoot : public ::testing::Test {
protected:
    std::string dir, bin;
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "setting the set-user-ID bit for root needs root";
        char tmpl[] = "/tmp/distpeek-rights-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        bin = dir + "/distpeek";
        std::filesystem::copy_file(DISTPEEK_BIN, bin);
        ASSERT_EQ(chmod(bin.c_str(), 04755), 0);
    }
    void TearDown() override {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    run_result run(const std::vector<std::string>& args, const std::string& in = {}) {
        std::vector<std::string> front = as_nobody;
        front.push_back(bin);
        return run_distpeek(args, in, front);
    }
};

TEST_F(SetUserIdRoot, SavedCapturesAreReadAsTheCaller) {
    pcap_builder cap;
    cap.add(eth_frame({ip4(10, 0, 0, 1), 40000}, {ip4(10, 0, 0, 2), 4370}, 1, tick()));
    const bytes file = cap.file();
    auto put = [&](const std::string& path, mode_t mode) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
        chmod(path.c_str(), mode);
    };
    const std::string hidden = dir + "/root-only";
    mkdir(hidden.c_str(), 0700);
    put(hidden + "/secret.pcap", 0644);
    put(dir + "/secret.pcap", 0600);
    put(dir + "/open.pcap", 0644);
    const std::string shown = "[ 10.0.0.1:40000 > 10.0.0.2:4370 ] 4\n  TICK\n\n";

    // Unreadable for nobody: the message of a file that exists is that of one that does
    // not, so it tells nothing about what is there.
    std::vector<std::string> reasons;
    for (const std::string& path : {hidden + "/secret.pcap", hidden + "/missing.pcap", dir + "/secret.pcap"}) {
        SCOPED_TRACE(path);
        auto r = run({"-n", "-k", "-r", path});
        std::string error = open_error_as_nobody(path);
        EXPECT_NE(error, "opened");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "can't open " + path + ": " + error + "\n");
        EXPECT_EQ(r.out, intro_file(path));
        reasons.push_back(error.substr(std::min(error.size(), path.size())));
    }
    EXPECT_EQ(reasons[0], reasons[1]);

    auto r = run({"-n", "-t", "-k", "-r", dir + "/open.pcap"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, intro_file(dir + "/open.pcap") + shown + summary(1, 0, 0, 0, 0, 4, 1));
    auto in = run({"-n", "-t", "-k", "-r", "-"}, std::string(file.begin(), file.end()));
    EXPECT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(in.out, intro_file("-") + shown + summary(1, 0, 0, 0, 0, 4, 1));
}

TEST_F(SetUserIdRoot, LiveCaptureOpensWithTheRaisedRightsThenRunsAsTheCaller) {
    live_run dp;
    std::vector<std::string> front = as_nobody;
    front.push_back(bin);
    ASSERT_TRUE(dp.start({"-n", "-i", "lo", "port", "45127"}, -1, front));
    ASSERT_TRUE(dp.wait_capturing(10000)) << dp.out << dp.err;
    ASSERT_TRUE(dp.wait_handling(SIGTERM, 10000));
    // Real, effective, saved and file-system identities are all nobody's.
    std::ifstream status("/proc/" + std::to_string(dp.pid) + "/status");
    std::string line, uids, gids;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) uids = line;
        if (line.rfind("Gid:", 0) == 0) gids = line;
    }
    EXPECT_EQ(uids, "Uid:\t65534\t65534\t65534\t65534");
    EXPECT_EQ(gids, "Gid:\t65534\t65534\t65534\t65534");
    EXPECT_EQ(dp.stop(SIGTERM, 5000), 0);
    EXPECT_EQ(dp.err, "");
}

}  // namespace
