// The environment as both front ends read it: every value understood or refused whole.
#include "environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace lobbit {
namespace {

// Sets the two variables for one case and puts back what was there.
class ScopedEnvironment {
  public:
    // Each old value is copied into a string before either variable is changed, because the
    // pointer from getenv may not survive a later setenv. A null argument leaves the variable
    // unset for the case, while "" sets it to an empty value.
    ScopedEnvironment(const char* port, const char* mdns) {
        for (auto& [name, saved] : saved_) {
            const char* old = std::getenv(name);
            saved = old ? std::optional<std::string>(old) : std::nullopt;
        }
        set("LOBBIT_PORT", port);
        set("LOBBIT_MDNS", mdns);
    }
    // Runs at the end of each table row, also on continue. A variable that was unset comes back
    // unset, and one that was set but empty comes back empty.
    ~ScopedEnvironment() {
        for (auto& [name, saved] : saved_) set(name, saved ? saved->c_str() : nullptr);
    }
    // A copy would restore the variables a second time, possibly in the middle of another case.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    static void set(const char* name, const char* value) {
        // setenv cannot express "not there", so null goes to unsetenv. The 1 lets setenv replace
        // an existing value.
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    std::pair<const char*, std::optional<std::string>> saved_[2] = {{"LOBBIT_PORT", {}}, {"LOBBIT_MDNS", {}}};
};

TEST(Environment, EveryValueIsUnderstoodOrRefusedWhole) {
    struct Case {
        const char* port;
        const char* mdns;
        std::optional<Environment> read;  // nullopt: refused
        const char* refusal;
    };
    // Unset and empty read alike: port 0 and automatic mode. 65535 is the upper edge. The twenty
    // nines exceed even 64 bits, so overflow must be refused rather than wrapped, and "80 " shows
    // that a valid prefix is not enough.
    const Case cases[] = {
        {nullptr, nullptr, Environment{0, dnssd::Mode::automatic}, ""},
        {"", "", Environment{0, dnssd::Mode::automatic}, ""},
        {"4444", "embedded", Environment{4444, dnssd::Mode::embedded}, ""},
        {"0", "system", Environment{0, dnssd::Mode::system}, ""},
        {"65535", "auto", Environment{65535, dnssd::Mode::automatic}, ""},
        {"70000", nullptr, std::nullopt, "LOBBIT_PORT: нужен порт от 0 до 65535: 70000"},
        {"99999999999999999999", nullptr, std::nullopt,
         "LOBBIT_PORT: нужен порт от 0 до 65535: 99999999999999999999"},
        {"80 ", nullptr, std::nullopt, "LOBBIT_PORT: нужен порт от 0 до 65535: 80 "},
        {"-1", nullptr, std::nullopt, "LOBBIT_PORT: нужен порт от 0 до 65535: -1"},
        {nullptr, "bogus", std::nullopt, "LOBBIT_MDNS: auto, system или embedded"},
        {nullptr, "Embedded", std::nullopt, "LOBBIT_MDNS: auto, system или embedded"},
    };
    for (const auto& c : cases) {
        ScopedEnvironment scope(c.port, c.mdns);
        // A null pointer cannot be made into a std::string, so an unset variable shows as "-".
        const std::string label = std::string(c.port ? c.port : "-") + " " + (c.mdns ? c.mdns : "-");
        if (c.read) {
            const Environment env = readEnvironment();
            EXPECT_EQ(env.port, c.read->port) << label;
            EXPECT_EQ(env.mdns, c.read->mdns) << label;
            continue;
        }
        // The port message repeats the rejected text, trailing space included, while the mode
        // message lists the accepted words.
        try {
            readEnvironment();
            ADD_FAILURE() << "taken: " << label;
        } catch (const UsageError& e) {
            EXPECT_EQ(std::string(e.what()), c.refusal) << label;
        }
    }
}

}  // namespace
}  // namespace lobbit
