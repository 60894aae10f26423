// Brokers that are joined as their configuration says, and what those without a link are
// spared.
#define BOOST_TEST_MODULE broker_link

#include <boost/test/unit_test.hpp>
#include <iterator>

#include "process/temporary_folder.h"
#include "support/nats_server.h"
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
