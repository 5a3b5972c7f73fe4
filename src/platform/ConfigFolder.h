#pragma once

// Where the application keeps its own files (relay.db, relay.env, providers.json): the folder
// "Orvanta" in the user's data folder.

#include <QString>

namespace ConfigFolder {

/// The user's data folder (created when it is missing), plus "/Orvanta", which is not created.
/// Throws std::runtime_error when the data folder cannot be determined or created.
QString path();

/// The file in a configuration folder through which the application hands the relay the search
/// path the command-line agents are found on.
QString agentPathFile(const QString &folder);

} // namespace ConfigFolder
