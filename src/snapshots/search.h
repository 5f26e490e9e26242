#pragma once

#include "snapshots/snapshotindex.h"

#include <QString>

#include <functional>
#include <string>
#include <vector>

// A search over the names of a snapshot. Without wildcards, a name matches when it contains the
// query; with "*" (any run of characters) or "?" (one character), the whole name must match it.
// Case is ignored in the Unicode sense (case folding), in the query and in the names alike.
struct SearchPattern
{
    QString query;
    bool wildcard = false;
    std::u32string folded;
    // The folded query as bytes when all of it is ASCII, else empty.
    std::string ascii;
    bool empty() const { return folded.empty(); }
};

// The query trimmed of surrounding spaces; an empty one matches nothing.
SearchPattern compile_search(const QString& query);

struct SearchPage
{
    std::vector<int> nodes;
    // Where the next page starts; the index's size when the search is through.
    int next = 0;
    bool cancelled = false;
};
// The next matches from node `from` on, at most `limit` of them, in the index's order (shallow
// before deep, each folder's children as shown). The root is never a match. `cancelled` is asked
// every few thousand names.
SearchPage search_index(const SnapshotIndex& index, const SearchPattern& pattern, int from, int limit,
                        const std::function<bool()>& cancelled = {});
