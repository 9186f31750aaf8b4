#pragma once
// Registers the password and passphrase generator commands.
#include "app/dispatcher.hpp"
#include "password_generator/password_generator.hpp"

namespace tessaryn::app {

// {"value","entropyBits","strength"} in that order; the text stays in wiping buffers throughout.
Result<WipedString> write_generated_secret(const generator::GeneratedSecret& secret);

void register_generator_commands(CommandRegistry& commands);

}  // namespace tessaryn::app
