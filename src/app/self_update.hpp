// The self-update's updater, made from the build's settings.
#pragma once

#include <memory>

#include "app/app.hpp"
#include "common/error.hpp"
#include "update/update.hpp"

namespace vesk::app {

// update::New with the build's version, manifest address and key; with a CA
// file set, the updater's client trusts its certificates in place of the
// system's ("read the update CA file %s: %s" when it cannot be read).
common::Result<std::unique_ptr<update::Updater>> newUpdater(const BuildSettings& build);

}  // namespace vesk::app
