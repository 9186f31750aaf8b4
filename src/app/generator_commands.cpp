/*
 * Adds two synchronous commands that turn a generator config into a secret and answer it as JSON.
 * Each handler gives its config to the password or passphrase generator and passes the result to
 * one shared helper. That helper forwards a failure as it is, or has the secret written as an
 * object.
 */
#include "app/generator_commands.hpp"

#include "json/json_out.hpp"
#include "password_generator/passphrase_generator.hpp"

namespace tessaryn::app {

Result<WipedString> write_generated_secret(const generator::GeneratedSecret& secret) {
  json::JsonOut out;
  out.begin_object();
  out.key("value");
  out.string(secret.value.view());
  out.key("entropyBits");
  out.f64(secret.entropy_bits);
  out.key("strength");
  out.string(secret.strength);
  out.end_object();
  return out.take();
}

namespace {

// Takes the whole Result so that both handlers can share it. An error from the generator leaves
// before anything is written.
Result<JsonText> answer_generated(Result<generator::GeneratedSecret> generated) {
  if (!generated) return fail(generated.error());
  auto text = write_generated_secret(*generated);
  if (!text) return fail(text.error());
  return JsonText{std::move(*text)};
}

}  // namespace

void register_generator_commands(CommandRegistry& commands) {
  commands.add_sync("generate_secure_password", params(arg<generator::PasswordGeneratorConfig>("config")),
                    [](const generator::PasswordGeneratorConfig& config) {
                      return answer_generated(generator::generate_password_from_config(config));
                    });
  commands.add_sync("generate_secure_passphrase", params(arg<generator::PassphraseGeneratorConfig>("config")),
                    [](const generator::PassphraseGeneratorConfig& config) {
                      return answer_generated(generator::generate_passphrase_from_config(config));
                    });
}

}  // namespace tessaryn::app
