/*
 * Marks runs of a JsonObjectText as changed and copies the text of unchanged runs from the
 * previous build into the next one.
 */
#include "Platform/JsonObjectText.h"

#include <algorithm>

namespace corvane {

// A run length of zero would leave encode() unable to move past any member, so at least one member
// goes in each run.
JsonObjectText::JsonObjectText(std::size_t runLength)
    : m_runLength(std::max<std::size_t>(1, runLength))
{
}

void JsonObjectText::changed(std::string_view name)
{
    if (m_runs.empty()) {
        return;  // the next build encodes everything anyway
    }
    // The run that holds `name` is the last one whose first name is not after it. A name before
    // every run falls in the first run: with runs starting at "b" and "m", both "a" and "c" mark
    // the "b" run.
    auto run =
        std::upper_bound(m_runs.begin(), m_runs.end(), name,
                         [](std::string_view value, const Run& r) { return value < r.first; });
    if (run != m_runs.begin()) {
        --run;
    }
    run->changed = true;
}

void JsonObjectText::changedAll()
{
    m_runs.clear();
}

void JsonObjectText::copy(const Run& run, std::string& text, std::vector<Run>& runs) const
{
    // A size above one means something follows the opening brace, so a separator is needed.
    if (text.size() > 1) {
        text += ',';
    }
    Run copied = run;
    copied.offset = text.size();
    text.append(*m_text, run.offset, run.length);
    runs.push_back(std::move(copied));
}

}  // namespace corvane
