#pragma once
// The remote-unlock commands: the key service's health and a name's availability, a new
// authenticator for the setup screens, the proof before the vault chooser forgets a profile, the
// remote-assisted vaults, and device authorisation (requests, approvals, the device list and
// revocation, bootstrap, the recovery chat and lost-device recovery).
#include <memory>

#include "app/dispatcher.hpp"
#include "remote/device_authorization.hpp"
#include "remote/device_check.hpp"
#include "remote/key_service.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::app {

// `devices` is the device check of every unlock: the device list and this device's revocation
// sign a refused device out through it.
void register_remote_commands(CommandRegistry& commands, std::shared_ptr<const vault::StoreContext> store,
                              std::shared_ptr<const remote::KeyServiceEnv> keys,
                              std::shared_ptr<const remote::DeviceCheckEnv> devices);

// The answer of the commands that report a request's state: its six members in order, absent
// ones as null, never the tokens; or the failure's text.
Result<JsonText> respond_device_authorization_status(const Result<remote::DeviceAuthorizationStatus>& outcome);

}  // namespace tessaryn::app
