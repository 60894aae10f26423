// From what is configured to options of libnats; see options.h.
#include "link_nats/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "base/descriptor.h"

namespace kavri::link_nats {

namespace {

using broker::BadBusOptions;
using broker::BusOptions;

// A server that stops answering is noticed after 2.1 s at most: at the third ping that
// finds the two before it unanswered.
constexpr std::int64_t pingIntervalMs = 700;
constexpr int unansweredPings = 2;

// Of one attempt to connect.
constexpr std::int64_t attemptMs = 2000;

// With encryption, of one write: see outbox.h.
constexpr std::int64_t writeMs = 1000;

// Of one read, and so the most that handle does at a time.
constexpr int readBytes = 64 << 10;

// The files hold a line or a few certificates.
constexpr std::size_t mostFileBytes = 1U << 20U;

[[noreturn]] void fail(const std::string& path, const std::string& why) {
    throw BadBusOptions(path + ": " + why);
}

std::string contentOf(const std::string& path) {
    const base::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string content(mostFileBytes, '\0');
    const ssize_t length =
        file.isOpen() ? ::read(file.get(), content.data(), content.size()) : ssize_t{-1};
    if (length < 0) {
        fail(path, std::generic_category().message(errno));
    }
    content.resize(static_cast<std::size_t>(length));
    return content;
}

void require(natsStatus status, const std::string& path) {
    if (status != NATS_OK) {
        fail(path, reason(status));
    }
}

// Of options that can only fail for want of memory, or of a program that is wrong.
void require(natsStatus status) {
    if (status != NATS_OK) {
        throw BadBusOptions(reason(status));
    }
}

std::string_view firstLine(std::string_view text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

// The text between a line that begins with that many dashes and the heading, and the line
// of dashes that ends it.
bool hasBlock(std::string_view content, std::string_view heading) {
    return content.find("-----BEGIN " + std::string(heading) + "-----") != std::string::npos;
}

std::string_view lineWithSeed(std::string_view content) {
    while (!content.empty()) {
        const std::string_view line = firstLine(content);
        if (line.starts_with("SU")) {
            return line;
        }
        content.remove_prefix(std::min(content.size(), line.size() + 1));
    }
    return {};
}

void checkSeed(const std::string& path, std::string_view content) {
    const std::string seed(lineWithSeed(content));
    if (seed.empty()) {
        fail(path, "there is no seed of a user in it: a line that begins with SU");
    }
    unsigned char* signature = nullptr;
    int length = 0;
    const natsStatus status = nats_Sign(seed.c_str(), "x", &signature, &length);
    std::free(signature);
    require(status, path);
}

void useEncryption(natsOptions* options, const BusOptions& wanted, const std::string& host) {
    require(natsOptions_SetSecure(options, true));
    // Whoever has a certificate of a known authority is not yet the one that was meant.
    require(natsOptions_SetExpectedHostname(options, host.c_str()));
    if (!wanted.authorityFile.empty()) {
        contentOf(wanted.authorityFile);
        require(natsOptions_LoadCATrustedCertificates(options, wanted.authorityFile.c_str()),
                wanted.authorityFile);
    }
    if (!wanted.certificateFile.empty()) {
        contentOf(wanted.certificateFile);
        contentOf(wanted.keyFile);
        require(natsOptions_LoadCertificatesChain(options, wanted.certificateFile.c_str(),
                                                  wanted.keyFile.c_str()),
                wanted.certificateFile + " with key " + wanted.keyFile);
    }
}

// libnats writes these into a text of JSON as they are.
std::string forJson(std::string_view text) {
    std::string escaped;
    for (const char each : text) {
        if (each == '"' || each == '\\') {
            escaped.push_back('\\');
        }
        const auto code = static_cast<unsigned char>(each);
        if (code < ' ') {
            constexpr std::string_view digits = "0123456789abcdef";
            escaped.append("\\u00").append({digits[code / 16U], digits[code % 16U]});
        } else {
            escaped.push_back(each);
        }
    }
    return escaped;
}

void identify(natsOptions* options, const BusOptions& wanted) {
    if (!wanted.user.empty()) {
        const std::string password(firstLine(contentOf(wanted.passwordFile)));
        if (password.empty()) {
            fail(wanted.passwordFile, "there is no password in its first line");
        }
        require(natsOptions_SetUserInfo(options, forJson(wanted.user).c_str(),
                                        forJson(password).c_str()));
    }
    if (!wanted.credentialsFile.empty()) {
        const std::string content = contentOf(wanted.credentialsFile);
        if (!hasBlock(content, "NATS USER JWT")) {
            fail(wanted.credentialsFile, "there is no NATS USER JWT in it");
        }
        checkSeed(wanted.credentialsFile, content);
        require(natsOptions_SetUserCredentialsFromFiles(options, wanted.credentialsFile.c_str(),
                                                        nullptr),
                wanted.credentialsFile);
    }
    if (!wanted.nkey.empty()) {
        checkSeed(wanted.nkeySeedFile, contentOf(wanted.nkeySeedFile));
        require(natsOptions_SetNKeyFromSeed(options, forJson(wanted.nkey).c_str(),
                                            wanted.nkeySeedFile.c_str()),
                wanted.nkeySeedFile);
    }
}

// "nats://host:4222" of "nats://user:password@host:4222".
std::string withoutUser(const std::string& address) {
    const std::size_t scheme = address.find("://");
    const std::size_t user = address.rfind('@');
    if (scheme == std::string::npos || user == std::string::npos) {
        return address;
    }
    return address.substr(0, scheme + 3) + address.substr(user + 1);
}

// "host" of "nats://host:4222", without the brackets of an IPv6 address.
std::string hostOf(std::string_view address) {
    if (const std::size_t scheme = address.find("://"); scheme != std::string_view::npos) {
        address.remove_prefix(scheme + 3);
    }
    if (address.starts_with('[')) {
        return std::string(address.substr(1, address.find(']') - 1));
    }
    return std::string(address.substr(0, address.find_first_of(":/")));
}

// Errors that the server reports are seen in the connection's last error; without a
// function of its own, libnats prints them.
void ignoreReport(natsConnection* /*connection*/, natsSubscription* /*subscription*/,
                  natsStatus /*status*/, void* /*closure*/) {}

bool isEncrypted(const std::string& address, const BusOptions& wanted) {
    return address.starts_with("tls://") || !wanted.authorityFile.empty() ||
           !wanted.certificateFile.empty();
}

Options optionsFor(const std::string& address, const BusOptions& wanted) {
    natsOptions* made = nullptr;
    require(natsOptions_Create(&made));
    Options options(made);
    require(natsOptions_SetURL(made, address.c_str()), withoutUser(address));
    require(natsOptions_SetName(made, forJson(wanted.name).c_str()));
    require(natsOptions_SetTimeout(made, attemptMs));
    require(natsOptions_SetPingInterval(made, pingIntervalMs));
    require(natsOptions_SetWriteDeadline(made, writeMs));
    require(natsOptions_SetMaxPingsOut(made, unansweredPings));
    require(natsOptions_SetIOBufSize(made, readBytes));
    require(natsOptions_SetNoEcho(made, true));
    // A thread of libnats would otherwise see to it that what is published is written.
    require(natsOptions_SetSendAsap(made, true));
    require(natsOptions_SetAllowReconnect(made, false));
    require(natsOptions_SetIgnoreDiscoveredServers(made, true));
    require(natsOptions_SetErrorHandler(made, ignoreReport, nullptr));
    if (isEncrypted(address, wanted)) {
        useEncryption(made, wanted, hostOf(withoutUser(address)));
    }
    identify(made, wanted);
    return options;
}

}  // namespace

std::vector<Server> serversOf(const BusOptions& wanted) {
    std::vector<Server> servers;
    for (const std::string& address : wanted.servers) {
        servers.push_back(
            {withoutUser(address), optionsFor(address, wanted), isEncrypted(address, wanted)});
    }
    return servers;
}

}  // namespace kavri::link_nats
