#pragma once

// Where the application keeps its own files (relay.db, relay.env, providers.json): the folder
// "Orvanta" in the user's data folder.

#include <QString>

namespace ConfigFolder {

/// The user's data folder (created when it is missing), plus "/Orvanta", which is not created.
/// Throws std::runtime_error when the data folder cannot be determined or created.
QString path();

} // namespace ConfigFolder
