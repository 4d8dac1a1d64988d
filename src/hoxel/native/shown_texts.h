// The texts the engine shows the user that its tests check, in both of the
// library's languages. A test names a text by its English form and compares
// with shown(): the same binary runs under HOXEL_LANG=en and HOXEL_LANG=zh.
// Texts only the model reads stay English in both and are not listed.
#pragma once

#include <string>
#include <string_view>

#include "hoxel/i18n/test_shown.h"

namespace hoxel::native {

inline constexpr i18n::ShownText kShownTexts[] = {
    {"No models available: add a model provider in Settings → Agent, under Engine → Native",
     "没有可用的模型：在设置 → Agent 的「引擎 → Native」里加一个模型服务商"},
    // Permission options.
    {"Allow", "允许"},
    {"Deny", "拒绝"},
    {"Allow, and don't ask again for commands starting with `%s` in this session",
     "允许，本会话 `%s` 开头的命令都不再问"},
    {"Allow, and don't ask again for %s in this session", "允许，本会话访问 %s 都不再问"},
    {"Allow, and don't ask again for file edits in this session", "允许，本会话改文件都不再问"},
    {"Always allow in this session", "本会话都允许"},
    // Memory card titles.
    {"Remember (global): %s", "记住（全局）：%s"},
    {"Update project memory index", "更新项目记忆索引"},
    // Titles.
    {" (a local or private network address)", "（本机或内网地址）"},
    {"Nothing to name yet: say something first, or give the name: `/rename <name>`.",
     "还没有可以起名的内容：先说点什么，或者直接给名字：`/rename <名字>`。"},
    // Compaction notices.
    {"Compacting the context failed (%s). Fell back to dropping the oldest %d messages without a summary, keeping the "
     "original request and the latest %d; carrying on.",
     "自动压缩上下文失败（%s）。已退而求其次：不做摘要，直接丢掉最早的 %d 条消息，保留最初的请求和最近的 %d "
     "条，接着往下做。"},
    {"Compacting the context: the first summary attempt failed (%s); it worked after leaving out large tool results "
     "and "
     "images.",
     "压缩上下文：第一次总结失败（%s），裁掉大的工具结果和图片后重试成功。"},
    // Background tasks.
    {"Error handling a background task's result: ", "处理后台任务的结果时出错："},
    // The /mcp command and the MCP notice.
    {"- Connected, %d tools\n", "- 已连上，%d 个工具\n"},
    {"Not connected: ", "没连上："},
    {"\n`/mcp <name>` shows tool descriptions, `/mcp reconnect [name]` reconnects.",
     "\n`/mcp <名字>` 看工具说明，`/mcp reconnect [名字]` 重连。"},
    {"No MCP server named `%s`. This session has: %s", "没有叫 `%s` 的 MCP 服务器。这个会话有：%s"},
    {"Usage: `/mcp`, `/mcp <name>`, `/mcp reconnect [name]`", "用法：`/mcp`、`/mcp <名字>`、`/mcp reconnect [名字]`"},
    {"Reconnected.", "已重连。"},
    {"MCP server %s didn't connect: %s", "MCP 服务器 %s 没连上：%s"},
    // Mode descriptions (the names are English in both languages).
    {"Asks before editing files or running commands (read-only commands don't ask)",
     "改文件、跑命令前都问你（只读的命令不问）"},
    {"Edits files in the working directory freely; asks before running commands",
     "工作目录里的文件直接改；跑命令前问你"},
    {"Looks but doesn't touch: no file edits, only read-only commands", "只看不改：不改文件，只跑只读的命令"},
    {"Never asks (except to read keys and credentials)", "什么都不问（读密钥、凭据文件除外）"},
    // Slash commands.
    {"Clear the context: start a fresh conversation, leaving earlier messages behind",
     "清空上下文：另起一段新对话，之前说过的不再带上"},
    {"Compact the context: summarize the conversation so far to free up space (optionally followed by instructions)",
     "压缩上下文：把之前的对话总结成摘要，腾出上下文空间（后面可以跟要求）"},
    {"See what it remembers across sessions; add text to give memory instructions (e.g. \"/memory forget xxx\", "
     "\"/memory remember xxx\")",
     "看它跨会话记住了什么；后面跟话就是关于记忆的要求（比如「/memory 忘掉 xxx」「/memory 记住 xxx」）"},
    {"Rename the session: /rename <name>; without a name, one is generated from the conversation",
     "给会话改名：/rename <名字>；不跟名字就按聊过的内容起一个"},
    {"MCP servers: connection status, errors and tools; /mcp <name> shows tool descriptions, /mcp reconnect [name] "
     "reconnects",
     "MCP 服务器：连上没有、报了什么错、有哪些工具；/mcp <名字> 看工具说明，/mcp reconnect [名字] 重连"},
    // Effort labels.
    {"Off", "关"},
    {"Minimal", "最低"},
    {"Low", "低"},
    {"Medium", "中"},
    {"High", "高"},
    {"Extra high", "超高"},
    {"Max", "最高"},
    // The model-API retry notice.
    {"Model API error: %s (retrying in %ds, attempt %d)", "模型接口出错：%s（%d 秒后自动重试，第 %d 次）"},
};

// The form of a listed text in the language this process speaks.
inline std::string shown(std::string_view en) { return i18n::ShownIn(kShownTexts, en); }

}  // namespace hoxel::native
