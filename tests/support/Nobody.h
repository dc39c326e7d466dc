#pragma once

#include <juce_core/juce_core.h>

#include <pwd.h>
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

    if (withContents && item.isDirectory() && ! item.isSymbolicLink())
        for (const auto& child : item.findChildFiles (juce::File::findFilesAndDirectories, true, "*",
                                                      juce::File::FollowSymlinks::no))
            ::lchown (child.getFullPathName().toRawUTF8(), nobody->pw_uid, nobody->pw_gid);

    return item;
}

} // namespace dorvel::test
