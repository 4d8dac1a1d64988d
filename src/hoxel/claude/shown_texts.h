// The texts the Claude Code adapter shows the user that its tests check, in
// both of the library's languages. A test names a text by its English form and
// compares with shown(): the test binary runs under HOXEL_LANG=en and
// HOXEL_LANG=zh. The retry notices are checked by the translation goldens
// (one file per language) and the settings file error carries both forms.
#pragma once

#include <string>
#include <string_view>

#include "hoxel/i18n/test_shown.h"

namespace hoxel::claude {

inline constexpr i18n::ShownText kShownTexts[] = {
    // Mode descriptions (the names are English in both languages).
    {"Asks before editing files or running commands", "改文件、跑命令前都问你"},
    {"Edits files without asking; still asks before running commands", "改文件不问，跑命令照样问"},
    {"Read-only: drafts a plan for you to approve first", "只读，先出计划给你批"},
    {"A classifier decides what needs asking", "由分类器判断哪些要问"},
    {"Never asks", "什么都不问"},
    // Model and effort choices.
    {"Default · ", "默认 · "},
    {"Default · follows effortLevel in settings", "默认 · 跟着 settings 里的 effortLevel"},
    {"Default", "默认"},
    {"Not set; Claude Code decides", "不指定，由 Claude Code 决定"},
    // A root service outside a sandbox.
    {"Claude Code won't run an unconfirmed chat as root: run the Pelmar service as an ordinary user, or, inside "
     "a sandbox (a container), set IS_SANDBOX=1 in the service's environment",
     "Claude Code 不肯以 root 身份运行不经确认的对话：请用普通用户运行 Pelmar 服务；确实在沙箱（容器）里时，"
     "给服务设环境变量 IS_SANDBOX=1"},
    // Permission options.
    {"Allow", "允许"},
    {"Allow, and don't ask again", "允许，以后不再问"},
    {"Deny", "拒绝"},
    {"Start, and edit files without asking", "开始做，改文件不用问"},
    {"Start, and ask before editing files", "开始做，改文件前问我"},
    {"Keep planning", "接着规划"},
    // Errors.
    {"claude failed to start: ", "claude 启动失败："},
    {"the claude process exited unexpectedly: ", "claude 进程意外退出："},
    {"the claude process isn't running", "claude 进程没在跑"},
    // Plan usage labels.
    {"5 hours", "5 小时"},
    {"This week", "本周"},
};

// The form of a listed text in the language this process speaks.
inline std::string shown(std::string_view en) { return i18n::ShownIn(kShownTexts, en); }

}  // namespace hoxel::claude
