/*
 * Keeps up to kAtOnce folder-tree requests running on detached tasks and hands their answers back
 * in list order. next() first tops the queue up from the folder list, then blocks on the oldest
 * future, so a slow fetch holds back later trees that may already be in.
 */
#include "Sync/TreeFetches.h"

#include "API/APIClient.h"
#include "Platform/Task.h"

namespace corvane {

TreeFetches::TreeFetches(std::shared_ptr<APIClient> client,
                         const std::vector<std::string>& folderIDs)
    : m_client(std::move(client)), m_folderIDs(folderIDs)
{
}

TreeFetches::~TreeFetches() = default;

FolderTree TreeFetches::next()
{
    while (m_started < m_folderIDs.size() && m_fetching.size() < kAtOnce) {
        start(m_folderIDs[m_started++]);
    }
    std::future<FolderTree> tree = std::move(m_fetching.front());
    m_fetching.pop_front();
    return tree.get();
}

void TreeFetches::start(const std::string& folderId)
{
    // The promise is shared with the task, so it outlives this object: a fetch still running after
    // destruction sets a value that no future waits for.
    auto promise = std::make_shared<std::promise<FolderTree>>();
    m_fetching.push_back(promise->get_future());
    Task::detached([client = m_client, folderId, promise] {
        try {
            promise->set_value(client->getFolderTree(folderId));
        } catch (...) {
            promise->set_exception(std::current_exception());  // rethrown by next()
        }
    });
}

}  // namespace corvane
