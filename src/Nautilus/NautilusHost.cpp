/*
 * Connects one CorvaneFinderSync to Nautilus. The constructor builds the extension around the
 * controller and subscribes to sync-state notifications. updateFileInfo turns a file's badge into
 * an emblem. fileItems and backgroundItems build menus whose chosen action sets the controller's
 * selection, runs the extension's action, then clears it. Menu handlers and queued retries hold
 * only a weak_ptr to m_self, so they do nothing once the host is gone. When the badge store cannot
 * synchronize, one delayed retry goes through m_laterQueue back to the main queue.
 */
#include "Nautilus/NautilusHost.h"

#include <algorithm>
#include <utility>

#include "FinderSync/BadgeStore.h"
#include "FinderSync/FinderSyncExtension.h"
#include "FinderSync/FinderSyncProtocol.h"
#include "Nautilus/GLibDeleter.h"
#include "Nautilus/NautilusExtensionApi.h"
#include "Nautilus/NautilusMenuBuilder.h"
#include "Nautilus/NautilusTranslation.h"
#include "Platform/MainQueue.h"
#include "Platform/Pasteboard.h"
#include "Platform/Workspace.h"

namespace corvane {

using MenuAction = FinderSyncController::MenuAction;
using MenuKind = FinderSyncController::MenuKind;

NautilusHost::NautilusHost(std::shared_ptr<DistributedNotificationCenter> center,
                           std::unique_ptr<Pasteboard> pasteboard,
                           std::unique_ptr<Workspace> workspace)
    : m_center(std::move(center)), m_pasteboard(std::move(pasteboard)),
      m_workspace(std::move(workspace)), m_self(std::make_shared<NautilusHost*>(this))
{
    m_extension =
        std::make_unique<CorvaneFinderSync>(m_controller, *m_pasteboard, *m_workspace, m_center);
    // The handler captures a raw this, which is why the destructor drops the observation first.
    m_badgeObservation = m_center->observe(SyncStateProvider::kChangedNotification,
                                           [this](auto&&...) { badgesChanged(); });
}

NautilusHost::~NautilusHost()
{
    // The observation goes before the extension, so no notification reaches badgesChanged while
    // the extension is being destroyed.
    m_badgeObservation.reset();
    m_extension.reset();
}

std::optional<std::string> NautilusHost::localPath(NautilusFileInfo* file)
{
    if (!file) {
        return std::nullopt;
    }
    const GObjectPtr<GFile> location(nautilus_file_info_get_location(file));
    if (!location) {
        return std::nullopt;
    }
    // A location with no local path, such as a remote one, gives null here and so no emblem or
    // menu.
    const GCharPtr path(g_file_get_path(location.get()));
    if (!path) {
        return std::nullopt;
    }
    return std::string(path.get());
}

void NautilusHost::updateFileInfo(NautilusFileInfo* file)
{
    const auto path = localPath(file);
    if (!path) {
        return;
    }
    // The controller hears of every local file shown, even outside the watched folders; only those
    // inside go on to get an emblem.
    m_controller.noteShown(file, *path);
    if (!NautilusTranslation::isInsideAnyFolder(*path, m_controller.watchedFolders())) {
        return;
    }
    const auto identifier =
        m_controller.badgeIdentifierFor(*path, [&] { m_extension->requestBadgeIdentifier(*path); });
    // Without a badge identifier, the file gets no emblem.
    if (!identifier) {
        return;
    }
    if (const auto emblem =
            NautilusTranslation::emblemName(m_controller.badgeImages(), *identifier)) {
        nautilus_file_info_add_emblem(file, emblem->c_str());
    }
}

GList* NautilusHost::fileItems(GList* files)
{
    std::vector<std::string> paths;
    // A single file without a local path means no menu for the whole selection.
    for (GList* node = files; node; node = node->next) {
        const auto path = localPath(NAUTILUS_FILE_INFO(node->data));
        if (!path) {
            return nullptr;
        }
        paths.push_back(*path);
    }
    // The paths are captured by value, so the action runs on the files this menu was built for.
    GList* items = menuFor(
        paths, [paths] { return paths; }, MenuKind::contextualMenuForItems);
    // Remembered only when a menu was made; a selection outside the watched folders clears it, so
    // the background menu then acts on nothing.
    m_givenFiles = items ? std::move(paths) : std::vector<std::string>{};
    return items;
}

GList* NautilusHost::backgroundItems(NautilusFileInfo* folder)
{
    const auto path = localPath(folder);
    if (!path) {
        return nullptr;
    }
    // Read when the item is chosen: Nautilus builds the two menus of one selection in turn.
    const std::weak_ptr<NautilusHost*> self = m_self;
    return menuFor(
        {*path},
        [self, folder = *path] {
            const auto host = self.lock();
            return host ? (*host)->givenFilesIn(folder) : std::vector<std::string>{};
        },
        MenuKind::contextualMenuForContainer);
}

std::vector<std::string> NautilusHost::givenFilesIn(const std::string& folder) const
{
    // For example, given files /w/a/x and /w/b/y with folder /w/a, not all lie inside, so the
    // result is empty.
    const bool inside =
        std::all_of(m_givenFiles.begin(), m_givenFiles.end(), [&](const std::string& path) {
            return NautilusTranslation::isInsideAnyFolder(path, {folder});
        });
    return inside ? m_givenFiles : std::vector<std::string>{};
}

GList* NautilusHost::menuFor(const std::vector<std::string>& shown,
                             std::function<std::vector<std::string>()> selection, MenuKind kind)
{
    const auto& watched = m_controller.watchedFolders();
    // An empty list gives no menu, and any path outside the watched folders disqualifies the rest.
    if (shown.empty() || !std::all_of(shown.begin(), shown.end(), [&](const std::string& path) {
            return NautilusTranslation::isInsideAnyFolder(path, watched);
        })) {
        return nullptr;
    }
    const std::weak_ptr<NautilusHost*> self = m_self;
    return NautilusMenuBuilder::build(NautilusTranslation::describeMenu(m_extension->menu(kind)),
                                      [self, selection = std::move(selection)](MenuAction action) {
                                          if (const auto host = self.lock()) {
                                              (*host)->perform(action, selection());
                                          }
                                      });
}

void NautilusHost::badgesChanged()
{
    // The file holds the change already; read it before Nautilus asks again.
    auto badges = BadgeStore::ofSuite(SyncStateProvider::kSuiteName);
    // With no store there is nothing to read, so the controller is told at once; a failed
    // synchronize defers instead.
    if (badges && !badges->synchronize()) {
        badgesChangedLater();
        return;
    }
    m_controller.badgesChanged();
}

void NautilusHost::badgesChangedLater()
{
    // A second call while a retry is pending does nothing; the flag is cleared only when that
    // retry runs.
    if (std::exchange(m_badgesChangedLater, true)) {
        return;
    }
    const std::weak_ptr<NautilusHost*> self = m_self;
    m_laterQueue.asyncAfter(BadgeStore::kMaxReloadPause, [self] {
        // The serial queue only waits; the work hops to the main queue because the host is used on
        // the main thread only.
        MainQueue::async([self] {
            const auto host = self.lock();
            if (!host) {
                return;
            }
            (*host)->m_badgesChangedLater = false;
            // The extension's own handler looked at the file while the change waited, too.
            (*host)->m_extension->syncStateChanged();
            (*host)->badgesChanged();
        });
    });
}

void NautilusHost::perform(MenuAction action, const std::vector<std::string>& paths)
{
    // The selection is the one the menu was made for, whatever Nautilus shows by now.
    m_controller.setSelectedItems(paths);
    switch (action) {
    case MenuAction::copyLink:
        m_extension->copyLink();
        break;
    case MenuAction::shareWith:
        m_extension->shareWith();
        break;
    case MenuAction::viewOnline:
        m_extension->viewOnline();
        break;
    }
    // The selection holds only while the action runs.
    m_controller.setSelectedItems({});
}

}  // namespace corvane
