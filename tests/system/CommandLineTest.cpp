#include "support/HostProcess.h"
#include "support/Ipv6.h"
#include "support/PuppetClient.h"

#include <Poco/Net/ServerSocket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ktr::test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

/// What a host that does not start leaves behind: one line on standard error and an exit code.
void expectRefusal(HostProcess& host, int code, const std::vector<std::string>& parts) {
    EXPECT_EQ(host.waitForExit(), code);
    EXPECT_THAT(host.err(), StartsWith("ketra-host: "));
    EXPECT_EQ(countOf(host.err(), "\n"), 1) << host.err();
    for (const std::string& part : parts)
        EXPECT_THAT(host.err(), HasSubstr(part));
    EXPECT_EQ(host.out(), "");
}

class CommandLineTest : public testing::Test {
protected:
    std::string writeConfig(const std::string& text) const {
        const auto path = root.notes() / "host.properties";
        std::ofstream(path) << text;
        return path;
    }

    DeviceRoot root;
};

TEST_F(CommandLineTest, HelpNamesEveryOptionAndKeyAndExitCode) {
    HostProcess host({"--help"});
    EXPECT_EQ(host.waitForExit(), 0);
    for (const char* part :
         {"--root", "--no-strict-modes", "--bind", "--port", "--mqtt-url", "--webhook-url",
          "--log-level", "--log-file", "--temperature-period", "--shutdown-timeout", "--config",
          "--version", "--help", "mqtt.password.file", "log.rotation", "64", "71", "75", "78"})
        EXPECT_THAT(host.out(), HasSubstr(part));
    EXPECT_EQ(countOf(host.out(), "--daemon"), 0);
    EXPECT_EQ(host.err(), "");
}

TEST_F(CommandLineTest, VersionIsTheProjects) {
    HostProcess host({"--version"});
    EXPECT_EQ(host.waitForExit(), 0);
    EXPECT_EQ(host.out(), "ketra-host " KETRA_VERSION "\n");
}

TEST_F(CommandLineTest, RefusesABadOptionWith64) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"--prot=8080", "prot"},
        {"--daemon", "daemon"},
        {"--no-strict-modes=yes", "no-strict-modes"},
        {"--port", "port"},
        {"--port=http", "--port"},
        {"--port=65536", "65535"},
        {"--port=-1", "--port"},
        {"--bind=nowhere.invalid", "--bind"},
        {"--log-level=loud", "--log-level"},
        {"--temperature-period=-1", "--temperature-period"},
        {"--shutdown-timeout=0", "--shutdown-timeout"},
        {"--mqtt-url=ftp://broker", "--mqtt-url"},
        {"--mqtt-url=tcp://user:secret@broker:1883", "mqtt.password.file"},
        {"--webhook-url=ftp://hook.invalid/", "--webhook-url"},
        {"--log-file=/proc/none/ketra.log", "--log-file"},
        {"stray", "stray"},
    };
    for (const auto& [argument, part] : cases) {
        SCOPED_TRACE(argument);
        HostProcess host(root, {argument});
        expectRefusal(host, 64, {part});
        EXPECT_EQ(countOf(host.err(), "secret"), 0);
    }
}

TEST_F(CommandLineTest, RefusesAnUnusableRootWith78) {
    std::ofstream(root.notes() / "file") << "no directory";
    for (const std::string& unusable :
         {(root.notes() / "missing").string(), (root.notes() / "file").string()}) {
        SCOPED_TRACE(unusable);
        HostProcess host({"--port=0", "--root=" + unusable});
        expectRefusal(host, 78, {unusable, "--root"});
    }
}

TEST_F(CommandLineTest, RefusesABadConfigurationFileWith78) {
    HostProcess missing(root, {"--config=/nonexistent/host.properties"});
    expectRefusal(missing, 78, {"/nonexistent/host.properties", "--config"});

    HostProcess directory(root, {"--config=" + root.notes().string()});
    expectRefusal(directory, 78, {root.notes().string()});

    const std::vector<std::pair<std::string, std::string>> cases{
        {"prot = 0\n", "unknown key 'prot'"},
        {"mqtt.pasword = x\n", "unknown key 'mqtt.pasword'"},
        {"port.1 = 0\n", "unknown key 'port.1'"},
        {"just words\n", "unknown key 'just words'"},
        {"no.strict.modes = maybe\n", "key 'no.strict.modes'"},
        {"shutdown.timeout = soon\n", "key 'shutdown.timeout'"},
        {"log.rotation = sometimes\nlog.file = " + (root.notes() / "log").string() + "\n",
         "key 'log.rotation'"},
        {"mqtt.url = ftp://broker\n", "key 'mqtt.url'"},
        {"mqtt.password.file = /nonexistent/password\n", "key 'mqtt.password.file'"},
        {"mqtt.ca.file = /nonexistent/ca.pem\n", "key 'mqtt.ca.file'"},
        {"webhook.url.1 = http://127.0.0.1:1/\nwebhook.url.2 = none\n", "key 'webhook.url'"},
    };
    for (const auto& [text, part] : cases) {
        SCOPED_TRACE(text);
        const std::string file = writeConfig(text);
        HostProcess host(root, {"--config=" + file});
        expectRefusal(host, 78, {part, file});
    }
}

TEST_F(CommandLineTest, CommandLineGoesBeforeTheConfigurationFileBeforeTheDefault) {
    const auto log = root.notes() / "host.log";
    const std::string file =
        writeConfig("# a device's file\nroot = /nonexistent\nport = 0\nlog.level = debug\n"
                    "temperature.period = 1\nlog.file = " +
                    log.string() + "\n");
    HostProcess host({"--config=" + file, "--root=" + root.path().string()});
    ASSERT_TRUE(host.waitReady()) << host.err();
    EXPECT_TRUE(
        waitUntil([&] { return countOf(readFile(log), "Debug") > 0; }, std::chrono::seconds(10)));
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitForExit(), 0);
    EXPECT_EQ(host.out(),
              "ketra-host ready on http://127.0.0.1:" + std::to_string(host.port()) + "\n");
}

TEST_F(CommandLineTest, RefusesAPortInUseWith71) {
    const Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::string port = std::to_string(taken.address().port());
    root.addService();
    HostProcess host(root, {"--port=" + port});
    expectRefusal(host, 71, {"cannot listen on 127.0.0.1 port " + port, "--port"});
    EXPECT_TRUE(processesBelow(root.path()).empty());
}

TEST_F(CommandLineTest, LogsToAFileThatItRotates) {
    const auto log = root.notes() / "host.log";
    const std::string file = writeConfig("log.rotation = 2000\nlog.purge.count = 2\n"
                                         "temperature.period = 1\nlog.level = information\n");
    std::ofstream(log) << std::string(2500, 'x') << "\n";
    HostProcess host(root, {"--config=" + file, "--log-file=" + log.string()});
    ASSERT_TRUE(host.waitReady()) << host.err();
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitForExit(), 0);
    EXPECT_THAT(readFile(log.string() + ".0"), StartsWith("xxx"));
    EXPECT_THAT(readFile(log), testing::ContainsRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]*[-+Z]"
                                                      "[0-9:]* Information host ends: SIGTERM\n"));
    EXPECT_EQ(host.err(), "");
}

// Requests were answered with 400, the shutdown hung, and what had been logged before was purged.
TEST_F(CommandLineTest, WorksOnWhileTheLogsDiskIsFull) {
    const auto log = root.notes() / "host.log";
    std::filesystem::create_symlink("/dev/full", log);
    root.addPlugin("puppet");
    root.addPlugin("thrower", "start=throw\n");
    root.addService("guid=thrower");
    const std::string service = root.addService("guid=puppet\nexit=3");
    HostProcess host(root, {"--log-file=" + log.string()});
    ASSERT_TRUE(host.waitReady()) << host.err();
    EXPECT_TRUE(PuppetClient(host.port(), "puppet").waitStarted());
    EXPECT_EQ(root.startsOf(service).size(), 2U);
    EXPECT_EQ(httpPost(host.port(), "/no/such/route").status, 404);
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitForExit(), 0) << host.err();
    EXPECT_TRUE(std::filesystem::is_symlink(log)) << "it was rotated";
}

TEST_F(CommandLineTest, SaysInTheLogFileTooWhyItDoesNotStart) {
    const Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("127.0.0.1", 0));
    const auto log = root.notes() / "host.log";
    HostProcess host(
        root, {"--port=" + std::to_string(taken.address().port()), "--log-file=" + log.string()});
    expectRefusal(host, 71, {"cannot listen"});
    EXPECT_THAT(readFile(log), HasSubstr("Fatal cannot listen on 127.0.0.1"));
}

TEST_F(CommandLineTest, RunsWithoutPluginsAndServicesDirectories) {
    std::filesystem::remove_all(root.plugins());
    std::filesystem::remove_all(root.services());
    HostProcess host(root);
    ASSERT_TRUE(host.waitReady()) << host.err();
    EXPECT_THAT(host.err(), HasSubstr("microservice empty..."));
    EXPECT_THAT(host.err(), HasSubstr("load plugin count: 0"));
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitForExit(), 0);
}

TEST_F(CommandLineTest, ShowsAnIPv6AddressInBrackets) {
    if (!hasIpv6())
        GTEST_SKIP() << "this machine has no IPv6";
    HostProcess host(root, {"--bind=::1"});
    ASSERT_TRUE(host.waitReady()) << host.err();
    EXPECT_THAT(host.out(), StartsWith("ketra-host ready on http://[::1]:"));
}

} // namespace
} // namespace ktr::test
