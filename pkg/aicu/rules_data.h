// The fixed tables and patterns of the computer-use rules (rules.h): risky, paste and
// confirmation names, messaging applications, element roles, key names, secret reason
// words, redaction markers and the regular expressions (RE2 syntax) of the secret
// detectors and of redaction. Order matters where a comment says so.
#pragma once

#include <array>
#include <string_view>

namespace mossgate::aicu::rulesdata {

// Risky words, matched as whole tokens of the lower-cased name, in this order.
inline constexpr std::array<std::string_view, 19> kRiskyWords{
    "pay",      "payment", "purchase", "buy",       "checkout", "send",    "delete",
    "remove",   "confirm", "submit",   "transfer",  "withdraw", "subscribe", "approve",
    "sign",     "signature", "swap",   "uninstall", "erase"};

// Words that make a "sign" right before them harmless ("sign in", "sign up").
inline constexpr std::array<std::string_view, 5> kHarmlessAfterSign{"in", "up", "out", "on", "off"};

// Risky phrases: their words in order, at most two other tokens between two of them.
inline constexpr std::array<std::string_view, 2> kRiskyPhrases{"place order", "order now"};

// Risky substrings, matched anywhere in the name in its own letter case, in this order.
inline constexpr std::array<std::string_view, 38> kRiskySubstrings{
    "결제", "구매", "주문", "보내기", "전송", "송금", "이체", "삭제", "제거", "제출",
    "승인", "서명", "送信", "購入", "注文", "削除", "支払", "送金", "確認", "確定",
    "提出", "署名", "支付", "购买", "下单", "订单", "發送", "发送", "删除", "刪除",
    "付款", "轉帳", "转账", "确认", "提交", "移除", "签名", "簽名"};

// Paste words, compared as tokens after case folding of both sides.
inline constexpr std::array<std::string_view, 11> kPasteWords{
    "paste", "coller", "einfügen", "pegar", "incolla", "colar",
    "вставить", "dán", "plakken", "wklej", "yapıştır"};
inline constexpr std::array<std::string_view, 7> kPasteSubstrings{
    "붙여넣기", "붙여 넣기", "粘贴", "粘貼", "貼り付け", "ペースト", "貼上"};

// Confirmation words (tokens of the lower-cased name) and substrings (own letter case).
inline constexpr std::array<std::string_view, 3> kConfirmWords{"yes", "ok", "okay"};
inline constexpr std::array<std::string_view, 8> kConfirmSubstrings{
    "예", "확인", "はい", "是", "确定", "確定", "確認", "确认"};

// Messaging applications by name or bundle identifier, in lower case.
inline constexpr std::array<std::string_view, 28> kMessagingApps{
    "slack", "discord", "teams", "ms-teams", "msteams", "microsoft teams", "kakaotalk",
    "line", "wechat", "weixin", "telegram", "telegram desktop", "telegram-desktop", "whatsapp",
    "messages", "com.tinyspeck.slackmacgap", "com.hnc.discord", "com.microsoft.teams",
    "com.microsoft.teams2", "com.kakao.kakaotalkmac", "jp.naver.line.mac",
    "com.tencent.xinwechat", "ru.keepcoder.telegram", "org.telegram.desktop",
    "net.whatsapp.whatsapp", "desktop.whatsapp", "com.apple.mobilesms", "com.apple.ichat"};

// Text-entry roles after role normalisation. Besides the Mac's accessibility roles these
// hold what a Linux desktop reports ("entry", "text", "password text").
inline constexpr std::array<std::string_view, 20> kEditableRoles{
    "edit", "text", "entry", "textbox", "document", "textarea", "searchbox", "textfield",
    "axcombobox", "axtextarea", "axtextfield", "searchfield", "documenttext", "editabletext",
    "passwordtext", "axsearchfield", "comboeditable", "editablecombo", "comboboxeditable",
    "editablecombobox"};

// Roles on which Enter acts on the element itself, after role normalisation.
inline constexpr std::array<std::string_view, 9> kEnterRoles{
    "link", "axlink", "button", "menuitem", "hyperlink", "axmenuitem", "pushbutton",
    "splitbutton", "togglebutton"};

// Key-name aliases (lower case) and the canonical name each stands for.
struct KeyAlias {
  std::string_view alias;
  std::string_view canon;
};
inline constexpr std::array<KeyAlias, 58> kKeyAliases{{
    {"ctrl", "ctrl"}, {"control", "ctrl"}, {"control_l", "ctrl"}, {"control_r", "ctrl"},
    {"alt", "alt"}, {"alt_l", "alt"}, {"alt_r", "alt"}, {"option", "alt"}, {"opt", "alt"},
    {"shift", "shift"}, {"shift_l", "shift"}, {"shift_r", "shift"},
    {"super", "super"}, {"super_l", "super"}, {"super_r", "super"}, {"win", "super"},
    {"windows", "super"}, {"cmd", "super"}, {"command", "super"}, {"meta", "super"},
    {"meta_l", "super"},
    {"return", "enter"}, {"enter", "enter"}, {"kp_enter", "enter"},
    {"tab", "tab"},
    {"escape", "esc"}, {"esc", "esc"},
    {"backspace", "backspace"}, {"back_space", "backspace"},
    {"delete", "delete"}, {"del", "delete"},
    {"insert", "insert"}, {"home", "home"}, {"end", "end"}, {"left", "left"}, {"up", "up"},
    {"right", "right"}, {"down", "down"}, {"space", "space"},
    {"page_up", "pageup"}, {"pageup", "pageup"}, {"prior", "pageup"},
    {"page_down", "pagedown"}, {"pagedown", "pagedown"}, {"next", "pagedown"},
    {"caps_lock", "capslock"}, {"capslock", "capslock"},
    {"minus", "-"}, {"equal", "="}, {"comma", ","}, {"period", "."}, {"slash", "/"},
    {"semicolon", ";"}, {"bracketleft", "["}, {"bracketright", "]"},
    {"backslash", "\\"}, {"apostrophe", "'"}, {"grave", "`"},
}};

// The modifier keys; a press holds at most one key that is not one of them.
inline constexpr std::array<std::string_view, 4> kModifiers{"ctrl", "alt", "shift", "super"};

// Reason words of the secret detectors, in the order they are tested.
inline constexpr std::string_view kReasonHexKey = "hex_key";
inline constexpr std::string_view kReasonPrivateKey = "private_key";
inline constexpr std::string_view kReasonAPIKey = "api_key";
inline constexpr std::string_view kReasonSeedPhrase = "seed_phrase";
inline constexpr std::string_view kReasonCardNumber = "card_number";
inline constexpr std::string_view kReasonPassword = "password";

// What redaction puts in place of a secret.
inline constexpr std::string_view kMarkHidden = "<hidden>";
inline constexpr std::string_view kMarkCard = "<card>";
inline constexpr std::string_view kMarkHex = "<hex>";

// A seed phrase without a label: this many words of 3 to 8 lower-case letters in a row.
inline constexpr int kSeedWords = 12;
// Card numbers hold 13 to 19 digits.
inline constexpr int kCardMinDigits = 13;
inline constexpr int kCardMaxDigits = 19;
// Key combinations: at most this many bytes of text and this many keys.
inline constexpr std::size_t kComboMaxBytes = 64;
inline constexpr std::size_t kComboMaxKeys = 5;
// Base addresses: at most this many bytes.
inline constexpr std::size_t kBaseURLMaxBytes = 512;

// ---- Patterns (RE2). The API-key patterns are completed with the provider's quoted key
// prefix (providers_data.h) in front of the tail given here.

// A 64-digit hexadecimal word, optionally after "0x".
inline constexpr std::string_view kPatHexKey = R"((?i)(?:^|[^0-9a-f])(?:0x)?[0-9a-f]{64}(?:$|[^0-9a-f]))";
// The header line that opens a PEM private key of any type.
inline constexpr std::string_view kPatPrivateKey = R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)";
// After the key prefix: an API key worth refusing to type.
inline constexpr std::string_view kPatAPIKeyTail = R"([A-Za-z0-9_\-]{8,})";
// A run that may be a card number: digits with blanks or hyphens between them.
inline constexpr std::string_view kPatCard = R"([0-9][0-9 \-]{11,}[0-9])";
// After the key prefix: the key text that redaction hides.
inline constexpr std::string_view kPatRedactKeyTail = R"([A-Za-z0-9_\-]+)";
// Passwords on a command line or after a label.
inline constexpr std::string_view kPatPasswordFlag = R"((?i)(?:^|\s)--?(?:password|passwd|pass)(?:=|\s+)\S+)";
inline constexpr std::string_view kPatMysqlLine = R"((?i)\b(?:mysql|mysqldump|mysqladmin|mariadb|mariadb-dump)\b.*\s-p\S+)";
inline constexpr std::string_view kPatCurlUser = R"((?i)\bcurl\b.*\s(?:-u\s*|--user[=\s]\s*)\S+:\S+)";
inline constexpr std::string_view kPatPasswordLabel = R"((?i)(?:\bpassword\b|\bpasswd\b|\bpwd\b|비밀번호|パスワード|密码|密碼)\s*[:=：]\s*\S+)";
// A labelled seed phrase: at least three words of 3 to 8 letters, list numbers allowed.
inline constexpr std::string_view kPatSeedLabel =
    R"((?i)(?:\bseed(?:\s+phrase)?\b|\bmnemonic\b|\brecovery\s+phrase\b|\bsecret\s+recovery\s+phrase\b|시드|助记词|助記詞)\s*[:=：]?\s*(?:\d+[.)]?\s*)?[a-z]{3,8}(?:[\s,]+(?:\d+[.)]?\s*)?[a-z]{3,8}){2,})";
// A list number in front of a word ("7." or "12)").
inline constexpr std::string_view kPatListNumber = R"(^\d{1,2}[.)]?$)";
// Redaction: group 1 stays, what follows it becomes the hidden marker.
inline constexpr std::string_view kPatRedactFlag = R"((?i)((?:^|\s)--?(?:password|passwd|pass)(?:=|\s+))\S+)";
inline constexpr std::string_view kPatRedactDashP = R"((?i)(\s-p)\S+)";
inline constexpr std::string_view kPatRedactCurlUser = R"((?i)(\s(?:-u\s*|--user[=\s]\s*)[^\s:]+:)\S+)";
inline constexpr std::string_view kPatRedactLabel =
    R"((?i)((?:\bpassword\b|\bpasswd\b|\bpwd\b|비밀번호|パスワード|密码|密碼)\s*[:=：]\s*)\S+)";
inline constexpr std::string_view kPatRedactSeed =
    R"((?i)((?:\bseed(?:\s+phrase)?\b|\bmnemonic\b|\brecovery\s+phrase\b|시드|助记词|助記詞)\s*[:=：]?\s*)[^\n]+)";
inline constexpr std::string_view kPatRedactHex = R"((?i)\b(?:0x)?[0-9a-f]{64}\b)";

}  // namespace mossgate::aicu::rulesdata
