#pragma once

#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Models/Models.h"

namespace corvane {

class APIClient;

// The trees of a list of folders, handed out in list order while up to kAtOnce requests run side
// by side: an account with many top-level folders waits for the server's answers together, and
// only a few trees are held at a time. Used from one thread.
class TreeFetches {
public:
    static constexpr std::size_t kAtOnce = 4;

    // `folderIDs` must outlive this object.
    TreeFetches(std::shared_ptr<APIClient> client, const std::vector<std::string>& folderIDs);
    // Fetches still under way end on their own; their trees are dropped.
    ~TreeFetches();
    TreeFetches(const TreeFetches&) = delete;
    TreeFetches& operator=(const TreeFetches&) = delete;

    // The tree of the next folder in list order; throws what its fetch threw.
    FolderTree next();

private:
    void start(const std::string& folderId);

    const std::shared_ptr<APIClient> m_client;
    const std::vector<std::string>& m_folderIDs;
    std::size_t m_started = 0;
    std::deque<std::future<FolderTree>> m_fetching;
};

}  // namespace corvane
