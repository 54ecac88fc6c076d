/*
 * Turns the General tab's two fields into a plan, then applies that plan to AppState, the stored
 * "syncDir" setting and the file manager's sync-folder record.
 */
#include "MenuBar/GeneralTabSave.h"

#include <QDir>

#include "App/AppState.h"
#include "FinderSync/FinderSyncProtocol.h"
#include "Platform/MainQueue.h"
#include "Platform/UserDefaults.h"

namespace corvane {
namespace {

constexpr const char* kSyncDirKey = "syncDir";
const QString kHomePrefix = QStringLiteral("~/");

}  // namespace

std::optional<QString> GeneralTabSave::absoluteFolder(const QString& typed, const QString& home)
{
    QString folder = typed;
    if (folder.startsWith(kHomePrefix)) {
        // For "~/Sync" with home "/home/u", mid drops the two-character prefix and filePath joins
        // the rest, giving "/home/u/Sync". A bare "~" has no "/" after it, so it is not expanded
        // and then fails the absolute check below.
        folder = QDir(home).filePath(folder.mid(kHomePrefix.size()));
    }
    if (!folder.startsWith(QLatin1Char('/'))) {
        return std::nullopt;
    }
    return folder;
}

std::optional<GeneralTabSave> GeneralTabSave::plan(const QString& typedServerURL,
                                                   const QString& typedSyncDir,
                                                   const QString& currentServerURL,
                                                   const QString& home)
{
    const auto folder = absoluteFolder(typedSyncDir, home);
    if (!folder) {
        return std::nullopt;
    }
    const bool changed = typedServerURL != currentServerURL;
    return GeneralTabSave{typedServerURL, *folder, changed && !typedServerURL.isEmpty()};
}

void GeneralTabSave::apply(AppState& state) const
{
    MainQueue::assertMainThread("GeneralTabSave::apply");
    if (signsOut) {
        // Also stores the address and the folder and publishes the folder.
        state.completeSetup(serverURL, syncDir);
        return;
    }
    // Compared before setSyncDir overwrites the folder in force; otherwise a moved folder would
    // never restart sync.
    const bool moved = state.syncDir() != syncDir;
    state.setServerURL(serverURL);
    state.setSyncDir(syncDir);
    UserDefaults::standard()->setString(kSyncDirKey, syncDir.toStdString());
    SyncStateProvider::shared().setSyncDirectory(syncDir.toStdString());
    if (moved) {
        // The new folder syncs from now on, with its own state; the previous one keeps its files.
        state.restartSync();
    }
}

}  // namespace corvane
