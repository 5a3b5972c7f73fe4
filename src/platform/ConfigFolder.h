#pragma once

// Where the application keeps its own files (relay.db, relay.env, providers.json): the folder
// "Orvanta" in the user's data folder.

#include <QString>

namespace ConfigFolder {

/// The user's data folder (created when it is missing), plus "/Orvanta", which is not created.
/// Throws std::runtime_error when the data folder cannot be determined or created.
QString path();

/// The file in a configuration folder through which the application tells the relay about the
/// command-line agents' environment (their search path, never a secret).
QString agentEnvironmentFile(const QString &folder);

} // namespace ConfigFolder
