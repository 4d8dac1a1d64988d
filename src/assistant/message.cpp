#include "assistant/message.h"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "base/codec.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "media/images.h"
#include "media/uploads.h"

namespace pelmar::assistant {

namespace bj = boost::json;

namespace {

// The limit of the automatic title.
constexpr std::chrono::seconds kTitleLimit{30};

const bj::string* stringAt(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  const bj::value* f = o ? o->if_contains(key) : nullptr;
  return f ? f->if_string() : nullptr;
}

bj::value resourceBlock(std::string_view uri, std::string_view text) {
  return bj::object{{"type", "resource"}, {"resource", bj::object{{"uri", uri}, {"text", text}}}};
}

// The texts of the text blocks joined without separator, trimmed: the
// message text as the chat record takes it.
std::string blocksText(const std::vector<bj::value>& blocks) {
  std::string out;
  for (const bj::value& b : blocks) {
    const bj::string* type = stringAt(b, "type");
    const bj::string* text = stringAt(b, "text");
    if (type && *type == "text" && text) out.append(text->data(), text->size());
  }
  return base::TrimSpace(out);
}

// Starts the automatic title of a chat in the background.
void startTitle(std::shared_ptr<agent::Agent> ag, const std::string& chatID, const std::string& text) {
  std::thread([ag = std::move(ag), chatID, text] {
    agent::ChatSessions* sessions = ag->Sessions();
    base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kTitleLimit);
    auto title = sessions->GenerateTitle(ctx, text);
    ctx.Cancel();
    base::Status st = title.ok() ? base::Ok() : base::Status(title.error());
    if (title.ok() && !title->empty()) st = ag->SetTitle(chatID, *title, "auto");
    if (!st.ok()) base::Logf("给对话 %s 起名失败：%v", chatID, st.error());
  }).detach();
}

}  // namespace

base::Result<agent::ChatSent> SendMessage(const base::Context& ctx, const std::shared_ptr<agent::Agent>& ag,
                                          const std::string& dataDir, const refs::Project& refs,
                                          const std::string& chatID, const agent::ChatMessage& msg) {
  agent::ChatSessions* sessions = ag->Sessions();
  // One budget for every image of the message, so a small body naming a
  // large upload many times cannot grow the message without bound.
  media::ImageBudget budget;
  std::vector<std::string> attached;

  // Content blocks; inline images are stored as uploads.
  std::vector<bj::value> blocks;
  blocks.reserve(msg.content.size() + msg.images.size() + 4);
  for (const bj::value& v : msg.content) {
    const bj::string* type = stringAt(v, "type");
    if (!type) return i18n::KindErrorf(base::Kind::kInvalid, "消息内容不合法", "Invalid message content");
    if (*type == "image") {
      const bj::string* data = stringAt(v, "data");
      if (data && !data->empty()) {
        std::optional<std::string> decoded = base::Base64Decode(std::string_view(data->data(), data->size()));
        if (!decoded) return i18n::KindErrorf(base::Kind::kInvalid, "图片数据不合法", "Invalid image data");
        const std::string& bytes = *decoded;
        PELMAR_TRY(budget.AddInline(static_cast<int64_t>(bytes.size())));
        PELMAR_ASSIGN(std::string name, media::SaveUpload(dataDir, bytes));
        attached.push_back(media::UploadPath(dataDir, name));
      }
    }
    blocks.push_back(v);
  }
  // Images by their upload address.
  for (const std::string& url : msg.images) {
    PELMAR_ASSIGN(media::ImageBlock img, budget.Addressed(dataDir, url));
    attached.push_back(img.path);
    blocks.emplace_back(std::move(img.block));
  }
  // The text goes first.
  std::string text = base::TrimSpace(msg.text);
  if (!text.empty()) blocks.insert(blocks.begin(), bj::object{{"type", "text"}, {"text", text}});
  // The message text, text blocks of the content included.
  const std::string messageText = blocksText(blocks);
  // The attachments note.
  if (!attached.empty()) blocks.push_back(resourceBlock("pelmar://attachments", promptFor("", attached)));
  // The record references and their images.
  refs::Block found = refs::ResolveBlock(ctx, refs, messageText);
  if (!found.text.empty()) {
    blocks.push_back(resourceBlock("pelmar://references", found.text));
    for (const std::string& path : found.images)
      if (std::optional<media::ImageBlock> img = budget.Optional(path)) blocks.emplace_back(std::move(img->block));
  }
  // The page the desktop shell's main view showed.
  if (!msg.mainView.empty()) blocks.push_back(resourceBlock("pelmar://main-view", msg.mainView));
  // A chat without a file is a new chat.
  const bool isNew = !sessions->HasChat(chatID);
  // A server deployment's account: the chat runs on the engine it chose,
  // and it is recorded as the chat's sender.
  if (msg.sender) {
    PELMAR_TRY(sessions->SetChatEngine(chatID, msg.sender->engine));
    if (base::Status st = sessions->SetChatUser(chatID, msg.sender->user); !st.ok())
      base::Logf("记下对话 %s 的发送人失败：%v", chatID, st.error());
  }
  // A chat in which the user writes is attended again.
  sessions->SetChatUnattended(chatID, false);
  // The message goes to the chat's session (or steers the running turn).
  PELMAR_ASSIGN(agent::ChatSent sent, sessions->SendChatContent(ctx, chatID, msg.messageId, msg.now, blocks));
  // A new chat's first message also starts its automatic title.
  if (!messageText.empty() && messageText[0] != '/' && (isNew || !sent.steered) && sessions->NeedsTitle(chatID))
    startTitle(ag, chatID, messageText);
  return sent;
}

std::string promptFor(const std::string& prefix, const std::vector<std::string>& paths) {
  if (paths.empty()) return prefix;
  std::string note =
      base::Format("[用户附了 %d 张图片，本机文件：%s；要放进项目（文章、资料库）用 pelmar upload 拿地址]",
                   paths.size(), base::Join(paths, "、"));
  return prefix.empty() ? note : prefix + "\n\n" + note;
}

}  // namespace pelmar::assistant
