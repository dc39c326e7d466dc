#pragma once

#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

#include <ShownName.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace dorvel::test
{

/** The names in the folder at path, as bytes, "." and ".." left out. */
inline std::vector<std::string> namesIn (const std::string& path)
{
    std::vector<std::string> names;

    if (auto* dir = opendir (path.c_str()))
    {
        while (const auto* entry = readdir (dir))
            if (std::string name = entry->d_name; name != "." && name != "..")
                names.push_back (name);

        closedir (dir);
    }

    return names;
}

/** Bytes as a juce::String can hold them: JUCE makes a string too short for
    bytes that aren't strict UTF-8, so such a path is written out in ASCII,
    each byte beyond it as "\xNN".
*/
inline juce::String textOf (const std::string& bytes)
{
    if (dorvel::updater::isStrictUtf8 (bytes))
        return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());

    juce::String text;

    for (const auto byte : bytes)
        text << ((juce::uint8) byte >= 0x20 && (juce::uint8) byte < 0x7f ? juce::String::charToString ((juce::juce_wchar) byte)
                                                                       : "\\x" + juce::String::toHexString ((int) (juce::uint8) byte).paddedLeft ('0', 2));

    return text;
}

inline juce::String modeText (mode_t mode)
{
    char text[8];
    snprintf (text, sizeof (text), "%04o", (unsigned) (mode & 07777));
    return text;
}

/** The SHA-256 of the file at path, read by its bytes. */
inline juce::String sha256Of (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    const std::string contents (std::istreambuf_iterator<char> (in), {});
    return juce::SHA256 (contents.data(), contents.size()).toHexString();
}

/** One line per item below folder, sorted, links not followed: the relative
    path, what it is, its permission bits (setuid, setgid and sticky
    included), and a file's size and SHA-256 or a link's target. Two trees
    with equal snapshots hold the same things as far as an installation
    cares. Names are read as bytes, so a tree holding names that aren't UTF-8
    can be compared too.
*/
inline juce::StringArray snapshot (const juce::File& folder)
{
    juce::StringArray lines;

    const auto describe = [&lines] (const std::string& path, const std::string& relative, auto& recurse) -> void
    {
        struct stat info {};

        if (lstat (path.c_str(), &info) != 0)
            return;

        auto line = textOf (relative) + "  "
                  + modeText (info.st_mode) + "  ";

        if (S_ISLNK (info.st_mode))
        {
            std::vector<char> target ((size_t) info.st_size + 1);
            const auto length = readlink (path.c_str(), target.data(), target.size());
            line = textOf (relative) + "  link -> " + textOf (std::string (target.data(), (size_t) juce::jmax ((ssize_t) 0, length)));
        }
        else if (S_ISREG (info.st_mode))
        {
            line += "file " + juce::String (info.st_size) + " " + sha256Of (path).substring (0, 16);
        }
        else if (S_ISDIR (info.st_mode))
        {
            line += "folder";
        }
        else
        {
            line += "other";
        }

        lines.add (line);

        if (! S_ISDIR (info.st_mode))
            return;

        for (const auto& name : namesIn (path))
            recurse (path + "/" + name, relative + "/" + name, recurse);
    };

    const auto root = folder.getFullPathName().toStdString();

    for (const auto& name : namesIn (root))
        describe (root + "/" + name, name, describe);

    lines.sort (false);
    return lines;
}

} // namespace dorvel::test
