/*
 * Sends the two generator commands through a dispatcher and checks the reply text. The fixture
 * registers the commands in its rig, wraps each config under the "config" argument and starts from
 * configs that are accepted. The failing cases each change one key, so a rejection can be traced
 * to that key.
 */
#include "app/generator_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/command_test_support.hpp"
#include "app/managed_states.hpp"
#include "support/json.hpp"

namespace tessaryn::app {
namespace {


class GeneratorCommandsTest : public ::testing::Test {
 protected:
  GeneratorCommandsTest() { register_generator_commands(rig.registry); }

  testing::Reply send(const std::string& name, const Json& config) {
    return testing::send_command(rig.dispatcher, name, Json{{"config", config}}.dump());
  }

  static Json password_config() {
    return {{"length", 20},          {"uppercase", true},         {"lowercase", true},
            {"digits", true},        {"symbols", true},           {"excludeAmbiguous", true},
            {"useCustomSymbols", false}, {"customSymbols", "!@#"}, {"minUppercase", 1},
            {"minLowercase", 1},     {"minDigits", 1},            {"minSymbols", 1},
            {"preventRepeated", true}, {"preventSequential", true}};
  }
  static Json passphrase_config() {
    return {{"wordCount", 5},      {"separator", "-"},      {"capitalizeWords", true}, {"lowercaseWords", false},
            {"addNumber", true},   {"addSymbol", true},     {"affixPosition", "suffix"}, {"language", "en"}};
  }

  testing::CommandRig rig;
};

TEST_F(GeneratorCommandsTest, AnswersValueEntropyAndStrengthInThatOrder) {
  for (const auto& [name, config] : {std::pair{"generate_secure_password", password_config()},
                                     std::pair{"generate_secure_passphrase", passphrase_config()}}) {
    auto reply = send(name, config);
    ASSERT_TRUE(reply.resolved) << name << ": " << reply.text;
    // Pins value as the first key; with three keys in all and the find comparison below, the whole
    // order is fixed.
    EXPECT_TRUE(reply.text.starts_with(R"({"value":")")) << reply.text;
    const auto answer = Json::parse(reply.text);
    EXPECT_EQ(answer.size(), 3u);
    EXPECT_TRUE(answer.at("entropyBits").is_number()) << reply.text;
    EXPECT_TRUE(answer.at("strength").is_string());
    // nlohmann sorts keys, so the written order is read from the text.
    EXPECT_LT(reply.text.find("\"entropyBits\""), reply.text.find("\"strength\""));
  }
  // size() counts bytes, so comparing it with the configured length 20 relies on one-byte
  // characters.
  EXPECT_EQ(Json::parse(send("generate_secure_password", password_config()).text).at("value").get<std::string>().size(),
            20u);
}

TEST_F(GeneratorCommandsTest, RuleFailuresAndUnreadableConfigsAreRejected) {
  // 4 is a readable integer, so the refusal comes from the length rule and not from reading the
  // argument.
  auto too_short = password_config();
  too_short["length"] = 4;
  EXPECT_EQ(send("generate_secure_password", too_short).text, "密码长度必须在 8 至 256 之间");

  // 20.5 is no integer and the other config lacks a key, so both fail while the argument is read,
  // before a generator rule applies.
  auto fraction = password_config();
  fraction["length"] = 20.5;
  auto missing = passphrase_config();
  missing.erase("separator");
  for (const auto& [name, config] :
       {std::pair{"generate_secure_password", fraction}, std::pair{"generate_secure_passphrase", missing}}) {
    auto reply = send(name, config);
    EXPECT_FALSE(reply.resolved);
    EXPECT_NE(reply.text.find("invalid args `config` for command `"), std::string::npos) << reply.text;
  }

  auto bad_language = passphrase_config();
  // The language is matched by case: "en" in the base config passes, "EN" does not.
  bad_language["language"] = "EN";
  EXPECT_EQ(send("generate_secure_passphrase", bad_language).text, "当前版本仅提供本地英文词库");
}

}  // namespace
}  // namespace tessaryn::app
