// The texts the Codex adapter shows the user that its tests check, in both of
// the library's languages. A test names a text by its English form and
// compares with shown(): the test binary runs under HOXEL_LANG=en and
// HOXEL_LANG=zh. The retry notice suffix is checked by the translation goldens,
// the plan-usage labels by their own table of both forms.
#pragma once

#include <string>
#include <string_view>

#include "hoxel/i18n/test_shown.h"

namespace hoxel::codex {

inline constexpr i18n::ShownText kShownTexts[] = {
    // Mode descriptions (the names are English in both languages).
    {"Asks before every command except clearly safe reads", "除了明显安全的读操作，每条命令都问你"},
    // "ask" with approvals off, where it never asks.
    {"Approvals are off: works like Auto and never asks", "审批已关闭：和 Auto 一样，不会询问"},
    {"Edits and runs freely in the workspace; asks only to go beyond it (network, writing outside)",
     "工作区内随便改、随便跑；越界（联网、写工作区外）才问"},
    {"Read-only: no file edits", "只读，不改文件"},
    {"Never asks, no sandbox", "不问、不设沙箱"},
    // Slash commands.
    {"Clear the context: start a fresh conversation, leaving earlier messages behind",
     "清空上下文：另起一段新对话，之前说过的不再带上"},
    {"Compact the context: summarize the conversation so far to free up space",
     "压缩上下文：把之前的对话总结成摘要，腾出上下文空间"},
    // Permission options.
    {"Allow", "允许"},
    {"Always allow in this session", "本会话都允许"},
    {"Deny", "拒绝"},
    // Errors.
    {"the codex app-server process exited", "codex app-server 进程退出了"},
    {"codex can only fork into a new copy", "codex 只能另起一份"},
    {"no record of thread %s", "找不到 thread %s 的记录"},
    {"codex timed out reading the quota: most likely ", "codex 查额度超时：多半是连不上 "},
    {" can't be reached (check the network / proxy)", "（看看网络 / 代理）"},
    // Plan usage labels.
    {"This week", "本周"},
};

// The form of a listed text in the language this process speaks.
inline std::string shown(std::string_view en) { return i18n::ShownIn(kShownTexts, en); }

}  // namespace hoxel::codex
