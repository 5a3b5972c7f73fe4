/*
 * Names the application's folder inside the platform's generic data location, and files within
 * such a folder.
 */
#include "platform/ConfigFolder.h"

#include <QDir>
#include <QStandardPaths>

#include <stdexcept>

namespace ConfigFolder {

QString path()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty())
        throw std::runtime_error("The user's data folder could not be determined.");
    // Only the data folder is created; the caller has to make the Orvanta folder beneath it.
    if (!QDir().mkpath(data))
        throw std::runtime_error(
            QStringLiteral("The data folder “%1” could not be created.").arg(QDir::toNativeSeparators(data)).toStdString());
    return QDir(data).filePath(QStringLiteral("Orvanta"));
}

QString agentEnvironmentFile(const QString &folder)
{
    return QDir(folder).filePath(QStringLiteral("agent-environment"));
}

} // namespace ConfigFolder
