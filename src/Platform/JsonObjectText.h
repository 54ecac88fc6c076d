#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The compact text of one JSON object whose members change a few at a time between two writes
// of a large file (the badge map, the state file): the text of members that did not change is
// copied from the previous text rather than built again.
//
// The members come from the owner's map, sorted by name, at every build. They are kept in runs
// of up to `runLength` members, each with its place in the previous text; changed() marks the run
// a member falls in, and the next build encodes only the marked runs again. The owner must call
// changed() (or changedAll()) for every member it adds, changes or removes, else the text keeps
// the old one.
//
// Not thread-safe: the owner guards it with the lock of its map.
class JsonObjectText {
public:
    static constexpr std::size_t kRunLength = 128;

    explicit JsonObjectText(std::size_t runLength = kRunLength);

    // The member `name` was added, changed or removed.
    void changed(std::string_view name);
    // Every member may have changed (the map was replaced).
    void changedAll();

    // The text "{...}" of `members` (a sorted map from name to value, such as std::map), with
    // `appendMember(out, name, value)` appending one member's "name":value. The result stays
    // valid, and unchanged, after later builds.
    template <typename Map, typename AppendMember>
    std::shared_ptr<const std::string> build(const Map& members, AppendMember&& appendMember);

private:
    struct Run {
        std::string first;  // the name of its first member when it was built
        std::size_t offset = 0;
        std::size_t length = 0;
        bool changed = false;
    };

    // Encodes the members from `from` to `to` into new runs at the end of `text`.
    template <typename Iterator, typename AppendMember>
    void encode(Iterator from, Iterator to, std::string& text, std::vector<Run>& runs,
                AppendMember& appendMember) const;
    // Copies `run` from the previous text to the end of `text`.
    void copy(const Run& run, std::string& text, std::vector<Run>& runs) const;

    const std::size_t m_runLength;
    std::vector<Run> m_runs;  // in member order; empty: everything is built again
    std::shared_ptr<const std::string> m_text;
};

template <typename Map, typename AppendMember>
std::shared_ptr<const std::string> JsonObjectText::build(const Map& members,
                                                         AppendMember&& appendMember)
{
    auto text = std::make_shared<std::string>();
    text->reserve(m_text ? m_text->size() + m_text->size() / 8 : 2);
    *text += '{';
    std::vector<Run> runs;
    runs.reserve(m_runs.size() + 1);
    if (m_runs.empty()) {
        encode(members.begin(), members.end(), *text, runs, appendMember);
    }
    for (std::size_t i = 0; i < m_runs.size(); ++i) {
        if (!m_runs[i].changed) {
            copy(m_runs[i], *text, runs);
            continue;
        }
        // A run holds the members from its first name up to the next run's first name; the
        // first run also those before its own first name.
        const auto from = i == 0 ? members.begin() : members.lower_bound(m_runs[i].first);
        const auto to =
            i + 1 < m_runs.size() ? members.lower_bound(m_runs[i + 1].first) : members.end();
        encode(from, to, *text, runs, appendMember);
    }
    *text += '}';
    m_runs = std::move(runs);
    m_text = std::move(text);
    return m_text;
}

template <typename Iterator, typename AppendMember>
void JsonObjectText::encode(Iterator from, Iterator to, std::string& text, std::vector<Run>& runs,
                            AppendMember& appendMember) const
{
    while (from != to) {
        if (text.size() > 1) {
            text += ',';
        }
        Run run{from->first, text.size(), 0, false};
        for (std::size_t count = 0; from != to && count < m_runLength; ++from, ++count) {
            if (count > 0) {
                text += ',';
            }
            appendMember(text, from->first, from->second);
        }
        run.length = text.size() - run.offset;
        runs.push_back(std::move(run));
    }
}

}  // namespace corvane
