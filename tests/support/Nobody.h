#pragma once

#include <juce_core/juce_core.h>

#include <filesystem>
#include <system_error>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dorvel::test
{

/** Makes item (and what is inside it, when asked) belong to the user nobody,
    whom permissions stop where they never stop root, and gives back the
    item's path. Links are changed themselves, never what they point to.
*/
inline juce::File giveToNobody (const juce::File& item, bool withContents = true)
{
    const auto* nobody = ::getpwnam ("nobody");

    if (nobody == nullptr)
        return item;

    ::lchown (item.getFullPathName().toRawUTF8(), nobody->pw_uid, nobody->pw_gid);

    // Names are taken as bytes: JUCE can't hold a name that isn't UTF-8.
    if (withContents && item.isDirectory() && ! item.isSymbolicLink())
    {
        std::error_code error;

        for (std::filesystem::recursive_directory_iterator child (item.getFullPathName().toStdString(), error), end;
             ! error && child != end; child.increment (error))
            ::lchown (child->path().c_str(), nobody->pw_uid, nobody->pw_gid);
    }

    return item;
}

/** Gives item to root with the given mode, for a test in which the user
    nobody meets an item that isn't theirs.
*/
inline void keepForRoot (const juce::File& item, int mode)
{
    ::lchown (item.getFullPathName().toRawUTF8(), 0, 0);
    ::chmod (item.getFullPathName().toRawUTF8(), (mode_t) mode);
}

} // namespace dorvel::test
