// Brokers that are joined as their configuration says, and what those without a link are
// spared.
#define BOOST_TEST_MODULE broker_link

#include <boost/test/unit_test.hpp>
#include <cstdlib>
#include <iterator>

#include "process/temporary_folder.h"
#include "support/nats_server.h"
#include "support/pumped_bus.h"
#include "support/tool.h"

using namespace kavri;
using namespace kavri::tests;

namespace {

struct Setting {
    process::TemporaryFolder folder;
    NatsServer server{folder.path()};

    std::string socket(const std::string& name) const { return folder / (name + ".sock"); }
    std::string config(const std::string& further = {}) const {
        return "[link]\nservers = [\"" + server.address() + "\"]\n" + further;
    }
    // What a broker says that does not start.
    std::string complaint(process::ChildSpawn spawn) const {
        process::ChildProcess broker(std::move(spawn));
        const auto exit = broker.wait(patience);
        BOOST_REQUIRE(exit.has_value());
        BOOST_TEST(exit->code == 1);
        BOOST_TEST(broker.error().find("ready") == std::string::npos);
        return broker.error();
    }
};

bool hasLoaded(const BrokerProcess& broker, const std::string& library) {
    std::ifstream maps("/proc/" + std::to_string(broker.pid()) + "/maps");
    const std::string text{std::istreambuf_iterator<char>(maps), {}};
    BOOST_REQUIRE(text.find("kavri-broker") != std::string::npos);
    return text.find(library) != std::string::npos;
}

std::string example(const std::string& name) {
    std::ifstream file(KAVRI_SOURCE_DIR "/examples/link/" + name);
    BOOST_REQUIRE(file.is_open());
    return {std::istreambuf_iterator<char>(file), {}};
}

void contains(const std::string& text, const std::string& part) {
    BOOST_TEST(text.find(part) != std::string::npos, "\"" << text << "\" without " << part);
}

}  // namespace

BOOST_FIXTURE_TEST_CASE(whatOneExportsTheOtherImports, Setting) {
    BrokerProcess near(socket("near"), {.config = config("import = [\"test\"]\n"
                                                         "[access.category.\"test\"]\n"
                                                         "serve = [\"@link\"]\n")});
    BrokerProcess far(socket("far"),
                      {.testService = true, .config = config("export = [\"test\"]\n")});
    BOOST_REQUIRE(near.logs("the link is up, by server " + server.address()));
    BOOST_REQUIRE(far.logs("the link is up, by server " + server.address()));
    const Tool tool(socket("near"));
    BOOST_TEST(eventually([&] { return tool.run({"request", "test", "echo"}).exit.code == 0; }));
    succeeds(tool.run({"request", "test", "echo", "hello"}), "hello");
    BOOST_TEST(near.stop());
    BOOST_TEST(far.stop());
}

BOOST_FIXTURE_TEST_CASE(aPasswordInAnAddressIsNotLogged, Setting) {
    server.kill();
    server.change("authorization { user: alice, password: secret }\n");
    server.start();
    BrokerProcess broker(socket("broker"),
                         {.config = "[link]\nservers = [\"nats://alice:secret@127.0.0.1:" +
                                    server.port() + "\"]\n"});
    BOOST_TEST(broker.logs("the link is up, by server " + server.address()));
    server.kill();
    BOOST_TEST(broker.logs("the link is down"));
    BOOST_TEST(broker.log().find("secret") == std::string::npos, broker.log());
}

BOOST_FIXTURE_TEST_CASE(theLogSaysWhyALinkDoesNotComeUp, Setting) {
    server.kill();
    BrokerProcess broker(socket("broker"), {.config = config()});
    BOOST_TEST(broker.logs("the link is down: " + server.address() + ": "));
    server.start();
    BOOST_TEST(broker.logs("the link is up, by server " + server.address()));
}

BOOST_FIXTURE_TEST_CASE(theLogSaysWhatTheServerRefuses, Setting) {
    server.kill();
    server.change(
        "authorization { users = [ { user: u, password: p, permissions: { subscribe: { "
        "deny: \"kavri.1.serve.test\" } } } ] }\n");
    server.start();
    const std::string password = folder / "password";
    std::ofstream(password) << "p\n";
    std::filesystem::permissions(password, std::filesystem::perms::owner_read);
    BrokerProcess broker(socket("broker"),
                         {.testService = true,
                          .config = config("export = [\"test\"]\nuser = \"u\"\npassword_file = \"" +
                                           password + "\"\n")});
    BOOST_TEST(broker.logs("the link's server refuses: "));
    BOOST_TEST(broker.logs("kavri.1.serve.test"));
}

BOOST_FIXTURE_TEST_CASE(withoutALinkNothingOfItIsLoaded, Setting) {
    const BrokerProcess alone(socket("alone"), {.config = "[limits]\n"});
    const BrokerProcess linked(socket("linked"), {.config = config()});
    for (const std::string library : {"libnats", "kavri-link-nats", "libssl"}) {
        BOOST_TEST(!hasLoaded(alone, library), library);
        BOOST_TEST(hasLoaded(linked, library), library);
    }
}

BOOST_FIXTURE_TEST_CASE(aModuleThatIsMissingIsNamedWithItsPackage, Setting) {
    const std::filesystem::path moved = folder.path() / "bin" / "kavri-broker";
    std::filesystem::create_directory(moved.parent_path());
    std::filesystem::copy(KAVRI_BIN_DIR "/kavri-broker", moved);
    process::ChildSpawn spawn = BrokerProcess::spawn(socket("broker"), {.config = config()});
    spawn.program = moved;
    const std::string told = complaint(spawn);
    contains(told, "/kavri-link-nats.so: ");
    contains(told, "kavri-broker-link");
    BOOST_TEST(!std::filesystem::exists(socket("broker")));
}

BOOST_FIXTURE_TEST_CASE(aFileOfNoUseKeepsTheBrokerFromStarting, Setting) {
    const std::string password = folder / "password";
    std::ofstream(password).close();
    std::filesystem::permissions(password, std::filesystem::perms::owner_read);
    const std::string further = "user = \"u\"\npassword_file = \"" + password + "\"\n";
    contains(complaint(BrokerProcess::spawn(socket("broker"), {.config = config(further)})),
             password + ": there is no password in its first line");
}

BOOST_FIXTURE_TEST_CASE(aReloadChangesRightsAndLeavesTheLink, Setting) {
    BrokerProcess broker(socket("broker"), {.config = config()});
    writeConfig(socket("broker"), config("[access.category.\"a\"]\nserve = []\n"));
    broker.signal(SIGHUP);
    BOOST_TEST(broker.logs("reloaded \""));
    BOOST_TEST(broker.log().find("[link] stays") == std::string::npos);
    for (const std::string& changed : {config("export = [\"a\"]\n"), std::string("# none\n")}) {
        broker.restart();
        writeConfig(socket("broker"), changed);
        broker.signal(SIGHUP);
        BOOST_TEST(broker.logs("[link] stays as it was until the broker is started anew"));
        BOOST_TEST(broker.logs("reloaded \""));
        writeConfig(socket("broker"), config());
    }
}

// The example's brokers, but on the test's server, with the test's passwords.
struct Example : Setting {
    Example() {
        for (const std::string name : {"ALPHA", "BETA"}) {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): the test has one thread here.
            setenv((name + "_PASSWORD").c_str(), ("of" + name).c_str(), 1);
        }
        server.kill();
        server.change(example("nats-server.conf"));
        server.start();
    }

    std::string passwordFile(const std::string& owner) {
        const std::string file = folder / owner;
        std::ofstream(file) << "of" << owner << "\n";
        std::filesystem::permissions(file, std::filesystem::perms::owner_read);
        return file;
    }
    std::string exampleOf(const std::string& broker, const std::string& owner) {
        std::string text = example(broker + ".toml");
        for (const auto& [was, is] :
             {std::pair<std::string, std::string>{"nats://127.0.0.1:4222", server.address()},
              {"/etc/kavri/link-password", passwordFile(owner)}}) {
            const std::size_t begin = text.find(was);
            BOOST_REQUIRE(begin != std::string::npos);
            text.replace(begin, was.size(), is);
        }
        return text;
    }
};

BOOST_FIXTURE_TEST_CASE(theExampleWorks, Example) {
    BrokerProcess alpha(socket("alpha"), {.config = exampleOf("alpha", "ALPHA")});
    BrokerProcess beta(socket("beta"), {.testService = true, .config = exampleOf("beta", "BETA")});
    BOOST_REQUIRE(alpha.logs("the link is up"));
    BOOST_REQUIRE(beta.logs("the link is up"));
    const Tool near(socket("alpha"));
    const Tool far(socket("beta"));
    BOOST_TEST(eventually([&] { return near.run({"request", "test", "echo"}).exit.code == 0; }));
    succeeds(near.run({"request", "test", "echo", "hello"}), "hello");
    const process::ChildProcess service = near.start({"serve", "weather"});
    BOOST_TEST(eventually([&] { return far.run({"request", "weather", "i"}).exit.code == 0; }));
    process::ChildProcess listener = near.start({"listen", "test", "--count", "1"});
    BOOST_TEST(eventually([&] {
        far.run({"request", "test", "event"});
        return listener.wait(std::chrono::milliseconds(10)).has_value();
    }));
    BOOST_TEST(alpha.log().find("Permissions Violation") == std::string::npos, alpha.log());
    BOOST_TEST(beta.log().find("Permissions Violation") == std::string::npos, beta.log());
}

BOOST_FIXTURE_TEST_CASE(theExampleGivesNoMoreRightsThanNeeded, Example) {
    broker::BusOptions options;
    options.servers = {server.address()};
    options.user = "alpha";
    options.passwordFile = passwordFile("ALPHA");
    for (const std::string subject :
         {"kavri.1.serve.weather", "kavri.1.events.test", "kavri.1.serve.other", "another"}) {
        PumpedBus bus(options);
        BOOST_REQUIRE(bus.comesUp());
        BOOST_TEST(bus->publish(subject, "data"));
        bus->flush();
        BOOST_TEST(bus.until([&] { return !bus->connection().complaint.empty(); }), subject);
    }
    for (const std::string subject : {"kavri.1.serve.test", "kavri.1.events.weather", "another"}) {
        PumpedBus bus(options);
        bus->subscribe(subject, "kavri");
        BOOST_REQUIRE(bus.comesUp());
        BOOST_TEST(bus.until([&] { return !bus->connection().complaint.empty(); }), subject);
    }
}
