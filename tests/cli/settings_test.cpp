// Where the velmora command's connection settings come from: the command line over the
// environment over the configuration file, and what a configuration file may say.

#include "settings.hpp"

#include <map>
#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace velmora::cli {
namespace {

// One layer holding `origin` (and nothing else), or no layer entry when `value` is null.
Settings layer(const char* value, const char* by) {
    Settings settings;
    if (value != nullptr) settings["origin"] = {value, by};
    return settings;
}

TEST(CliSettings, TheCommandLineWinsOverTheEnvironmentWhichWinsOverTheFile) {
    const struct {
        const char* name;
        const char* flag;
        const char* environment;
        const char* file;
        const char* value;  // chosen; null: not given at all
        const char* by;
    } cases[] = {
        {"all three", "https://flag", "https://env", "https://file", "https://flag", "--origin"},
        {"flag and file", "https://flag", nullptr, "https://file", "https://flag", "--origin"},
        {"flag alone", "https://flag", nullptr, nullptr, "https://flag", "--origin"},
        {"environment and file", nullptr, "https://env", "https://file", "https://env", "VELMORA_ORIGIN"},
        {"file alone", nullptr, nullptr, "https://file", "https://file", "config line 1"},
        {"none", nullptr, nullptr, nullptr, nullptr, nullptr},
        // Given empty still counts: the default, setting aside what a lower layer says.
        {"empty variable over the file", nullptr, "", "https://file", "", "VELMORA_ORIGIN"},
        {"empty flag over the variable", "", "https://env", nullptr, "", "--origin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chosen = choose(layer(c.flag, "--origin"), layer(c.environment, "VELMORA_ORIGIN"),
                                   layer(c.file, "config line 1"));
        const auto found = chosen.find("origin");
        if (c.value == nullptr) {
            EXPECT_EQ(found, chosen.end());
            continue;
        }
        ASSERT_NE(found, chosen.end());
        EXPECT_EQ(found->second.value, c.value);
        EXPECT_EQ(found->second.by, c.by);
    }
}

TEST(CliSettings, EachSettingIsChosenOnItsOwn) {
    // The origin from the command line does not carry the command line's silence about the
    // CA file over the file's ca-file, nor the environment's key over the file's.
    const Settings flags{{"origin", {"https://flag", "--origin"}}};
    const Settings environment{{"key", {"/env/key.pem", "VELMORA_KEY"}}};
    const Settings file{{"origin", {"https://file", "f line 1"}},
                        {"ca-file", {"/f/ca.pem", "f line 2"}},
                        {"key", {"/f/key.pem", "f line 3"}}};
    const auto chosen = choose(flags, environment, file);
    EXPECT_EQ(chosen.at("origin").value, "https://flag");
    EXPECT_EQ(chosen.at("ca-file").value, "/f/ca.pem");
    EXPECT_EQ(chosen.at("key").value, "/env/key.pem");
    EXPECT_EQ(chosen.count("cert"), 0u);
}

TEST(CliSettings, TheEnvironmentLayerReadsTheFourVariables) {
    const std::map<std::string, std::string> environment{
        {"VELMORA_ORIGIN", "https://env"}, {"VELMORA_CERT", ""}, {"VELMORA_OTHER", "x"}};
    const auto settings = environmentSettings([&](const char* name) -> const char* {
        const auto found = environment.find(name);
        return found == environment.end() ? nullptr : found->second.c_str();
    });
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings.at("origin").value, "https://env");
    EXPECT_EQ(settings.at("origin").by, "VELMORA_ORIGIN");
    EXPECT_EQ(settings.at("cert").value, "");  // set, empty: given
}

TEST(CliSettings, AConfigurationFileSetsTheFourSettingsOneALine) {
    const std::string text =
        "# where the service is\n"
        "\n"
        "origin = https://velmora.example:8443\n"
        "  ca-file=\"ca.pem\"  \n"
        "cert = ~/certs/alice.pem\n"
        "key = /etc/velmora/alice-key.pem\r\n"
        "origin = https://later.example\n";
    const auto parsed = parseConfig(text, "/home/ann/.config/velmora/config", "/home/ann");
    ASSERT_TRUE(std::holds_alternative<Settings>(parsed)) << std::get<std::string>(parsed);
    const auto& settings = std::get<Settings>(parsed);
    EXPECT_EQ(settings.at("origin").value, "https://later.example");  // the later line wins
    EXPECT_EQ(settings.at("origin").by, "origin in /home/ann/.config/velmora/config line 7");
    // A relative file name starts from the file's folder; "~/" from the home folder.
    EXPECT_EQ(settings.at("ca-file").value, "/home/ann/.config/velmora/ca.pem");
    EXPECT_EQ(settings.at("ca-file").by, "ca-file in /home/ann/.config/velmora/config line 4");
    EXPECT_EQ(settings.at("cert").value, "/home/ann/certs/alice.pem");
    EXPECT_EQ(settings.at("key").value, "/etc/velmora/alice-key.pem");
}

TEST(CliSettings, AConfigurationFileLineThatIsNotASettingIsRefusedWithItsPlace) {
    const struct {
        const char* name;
        const char* text;
        const char* message;
    } cases[] = {
        {"unknown name", "origin = https://a\ntimeout = 3\n", "/c line 2: unknown setting 'timeout'"},
        {"no equals sign", "origin https://a\n", "/c line 1: not \"name = value\""},
        {"unbalanced quote", "ca-file = \"ca.pem\n", "/c line 1: unbalanced quotes in ca-file"},
        {"a lone quote", "origin = \"\n", "/c line 1: unbalanced quotes in origin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseConfig(c.text, "/c", "/home/ann");
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
        EXPECT_NE(std::get<std::string>(parsed).find(c.message), std::string::npos) << std::get<std::string>(parsed);
    }
}

TEST(CliSettings, TheFileIsInTheXdgConfigFolderWhenThatIsAnAbsolutePath) {
    EXPECT_EQ(configPath("/x/config", "/home/ann"), "/x/config/velmora/config");
    EXPECT_EQ(configPath("relative", "/home/ann"), "/home/ann/.config/velmora/config");  // ignored, as XDG says
    EXPECT_EQ(configPath("", "/home/ann"), "/home/ann/.config/velmora/config");
    EXPECT_EQ(configPath(nullptr, "/home/ann"), "/home/ann/.config/velmora/config");
    EXPECT_EQ(configPath(nullptr, nullptr), std::nullopt);
    EXPECT_EQ(configPath(nullptr, ""), std::nullopt);
}

}  // namespace
}  // namespace velmora::cli
