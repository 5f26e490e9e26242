#include "search.h"

#include <QChar>

#include <string_view>

namespace {
// The code points of UTF-8 bytes, each case-folded; a byte that starts no valid sequence stands for
// itself as U+FFFD.
void fold_utf8(std::string_view text, std::u32string& out)
{
    out.clear();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        char32_t code = 0xFFFD;
        size_t length = 1;
        if (lead < 0x80) {
            code = lead;
        } else if (lead >= 0xC2 && lead < 0xF5) {
            length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            code = lead & (lead < 0xE0 ? 0x1F : lead < 0xF0 ? 0x0F : 0x07);
            if (i + length > size) {
                length = 1;
                code = 0xFFFD;
            } else {
                for (size_t k = 1; k < length; ++k) {
                    if ((bytes[i + k] & 0xC0) != 0x80) {
                        length = 1;
                        code = 0xFFFD;
                        break;
                    }
                    code = (code << 6) | (bytes[i + k] & 0x3F);
                }
            }
        }
        out.push_back(QChar::toCaseFolded(code));
        i += length;
    }
}

char ascii_fold(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// "*" and "?" against a whole name; the last "*" is the only point to come back to, which keeps
// the match linear in practice. `fold` gives a name's character as the pattern holds it.
template <typename Char, typename Fold>
bool glob_match(const Char* name, size_t name_size, const std::u32string& pattern, Fold fold)
{
    size_t n = 0, p = 0;
    size_t star = std::u32string::npos, resume = 0;
    while (n < name_size) {
        if (p < pattern.size() && pattern[p] == U'*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == fold(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::u32string::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'*')
        ++p;
    return p == pattern.size();
}

// An ASCII name contains the ASCII needle, ignoring case; the name is folded as it is read.
bool contains_ascii_folded(std::string_view name, const std::string& needle)
{
    if (needle.size() > name.size())
        return false;
    const size_t last = name.size() - needle.size();
    for (size_t i = 0; i <= last; ++i) {
        if (ascii_fold(name[i]) != needle[0])
            continue;
        size_t k = 1;
        while (k < needle.size() && ascii_fold(name[i + k]) == needle[k])
            ++k;
        if (k == needle.size())
            return true;
    }
    return false;
}
} // namespace

SearchPattern compile_search(const QString& query)
{
    SearchPattern pattern;
    pattern.query = query.trimmed();
    const QByteArray utf8 = pattern.query.toUtf8();
    fold_utf8(std::string_view(utf8.constData(), size_t(utf8.size())), pattern.folded);
    pattern.wildcard = pattern.folded.find_first_of(U"*?") != std::u32string::npos;
    if (std::all_of(pattern.folded.begin(), pattern.folded.end(), [](char32_t c) { return c < 0x80; }))
        for (const char32_t c : pattern.folded)
            pattern.ascii.push_back(char(c));
    return pattern;
}

namespace {
// `folded` is the caller's scratch space for a non-ASCII name, kept across calls so that a search
// through millions of names does not allocate for each.
bool matches(const SearchPattern& pattern, std::string_view name, bool non_ascii_name, std::u32string& folded)
{
    if (pattern.empty())
        return false;
    if (!non_ascii_name) {
        if (pattern.wildcard)
            return glob_match(name.data(), name.size(), pattern.folded,
                              [](char c) { return char32_t(uint8_t(ascii_fold(c))); });
        return !pattern.ascii.empty() && contains_ascii_folded(name, pattern.ascii);
    }
    fold_utf8(name, folded);
    if (pattern.wildcard)
        return glob_match(folded.data(), folded.size(), pattern.folded, [](char32_t c) { return c; });
    return folded.find(pattern.folded) != std::u32string::npos;
}
} // namespace

SearchPage search_index(const SnapshotIndex& index, const SearchPattern& pattern, int from, int limit,
                        const std::function<bool()>& cancelled)
{
    SearchPage page;
    std::u32string folded;
    const int size = index.size();
    int node = std::max(from, SnapshotIndex::ROOT + 1);
    for (; node < size && int(page.nodes.size()) < limit; ++node) {
        if ((node & 4095) == 0 && cancelled && cancelled()) {
            page.cancelled = true;
            break;
        }
        if (matches(pattern, index.name_utf8(node), index.non_ascii_name(node), folded))
            page.nodes.push_back(node);
    }
    page.next = node;
    return page;
}
