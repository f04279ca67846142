// The administrator's commands on the stored posts: "posts" lists them with how many of their
// clients have each, "receipts" names who has one post and who not yet, "post.remove" takes one
// away.

#include <helpers/BufStream.h>
#include <helpers/RoomProtocol.h>

#include <cstdio>
#include <cstring>

#include <PostFile.h>

#include "CommandPages.h"
#include "MyMesh.h"

using namespace command_pages;

namespace {

constexpr size_t SNIPPET = room::RECEIPT_SNIPPET;

// The start of a post's text for a reply line: cut before a character, control characters shown as '?'.
void snippetOf(const char* text, char* out) {
  // The caller's buffer must hold SNIPPET + 1 bytes: the cut text and its terminator.
  size_t n = room::textStartLen(text, SNIPPET);
  for (size_t i = 0; i < n; i++) {
    // Without the unsigned cast, bytes from 0x80 up, which make up the longer UTF-8 characters,
    // would be negative where char is signed, fall below 0x20 and turn into '?'.
    unsigned char c = static_cast<unsigned char>(text[i]);
    out[i] = c < 0x20 || c == 0x7F ? '?' : char(c);
  }
  out[n] = 0;
}

} // namespace

// The caller's buffer must hold EventLog::KEY_PREFIX_SIZE bytes, also for the name "room", which
// stands for posts whose author is this node's own identity.
void MyMesh::authorName(const PostInfo& post, char* out) {
  if (post.author.matches(self_id))
    snprintf(out, EventLog::KEY_PREFIX_SIZE, "room");
  else
    EventLog::keyPrefix(out, post.author.pub_key);
}

void MyMesh::formatPosts(const char* args, char* reply, size_t reply_size) {
  int n = _receipts.count();
  int start = pageStart(args);
  if (n == 0) {
    snprintf(reply, reply_size, "no posts");
    return;
  }
  // Starts run from 0 to n - 1. The empty room is answered before this test, so it says "no posts"
  // whatever page was asked for.
  if (start < 0 || start >= n) {
    snprintf(reply, reply_size, "no such page");
    return;
  }
  BufStream out(reply, reply_size);
  out.printf("%d posts, newest first (#N TIME AUTHOR HAVE/OF TEXT)\n", n);
  writePage(out, reply_size, n, start, [&](int i, char* text, size_t size) {
    const PostInfo& p = *_receipts.byIndex(i);
    int have = 0, of = 0;
    _receipts.tally(p, have, of);
    char who[EventLog::KEY_PREFIX_SIZE];
    authorName(p, who);
    char snippet[SNIPPET + 1];
    snippetOf(p.text, snippet);
    // The number shown is the index itself, counted from the newest post, so a later post shifts
    // it while the timestamp stays with its post. A post that 3 of 5 clients have shows "3/5".
    snprintf(text, size, "#%d %lu %s %d/%d %s", i, (unsigned long)p.post_timestamp, who, have, of, snippet);
  });
  trimLineEnd(reply);
}

void MyMesh::formatReceipts(const char* args, char* reply, size_t reply_size) {
  while (*args == ' ') args++;
  // Room for 15 characters and the terminator; a 32-bit timestamp needs at most 10 digits. A
  // longer word is refused, since cutting it could name another post.
  char which[16];
  size_t len = strcspn(args, " ");
  if (len == 0 || len >= sizeof(which)) {
    snprintf(reply, reply_size, "Err - receipts #N|TIMESTAMP [PAGE]");
    return;
  }
  memcpy(which, args, len);
  which[len] = 0;
  const PostInfo* post = _receipts.find(which);
  if (post == nullptr) {
    snprintf(reply, reply_size, "no such post (posts lists them)");
    return;
  }
  // The post's clients, in the access list's order.
  const ClientInfo* clients[MAX_CLIENTS];
  int n = 0;
  for (int i = 0; i < _clients.count(); i++) {
    const ClientInfo* c = _clients.acl().getClientByIdx(i);
    // The author is not listed as a receiver of their own post. Page numbers therefore count
    // entries of this shortened list, not of the access list.
    if (!c->id.matches(post->author)) clients[n++] = c;
  }
  int have = 0, of = 0;
  _receipts.tally(*post, have, of);
  char who[EventLog::KEY_PREFIX_SIZE];
  authorName(*post, who);
  int start = pageStart(args + len);
  // With no clients to list, a start of 0 or more is accepted and the reply is the heading line
  // alone.
  if (start < 0 || (n > 0 && start >= n)) {
    snprintf(reply, reply_size, "no such page");
    return;
  }
  BufStream out(reply, reply_size);
  out.printf("post %lu by %s: %d of %d have it\n", (unsigned long)post->post_timestamp, who, have, of);
  writePage(out, reply_size, n, start, [&](int i, char* text, size_t size) {
    const ClientInfo& c = *clients[i];
    char key[EventLog::KEY_PREFIX_SIZE];
    EventLog::keyPrefix(key, c.id.pub_key);
    snprintf(text, size, "%s %s%s", key, RoomReceipts::has(c, *post) ? "has it" : "not yet",
             RoomReceipts::held(c) ? " (held)" : "");
  });
  trimLineEnd(reply);
}

void MyMesh::handlePostRemove(CommandCall& k) {
  const PostInfo* post = _receipts.find(k.args);
  if (post == nullptr) {
    snprintf(k.reply, k.reply_size, "Err - no such post: post.remove #N|TIMESTAMP (posts lists them)");
    return;
  }
  // Timestamp and author are taken out before the removal, because post points at the stored entry
  // that remove() takes away and must not be read afterwards.
  const uint32_t timestamp = post->post_timestamp;
  char who[EventLog::KEY_PREFIX_SIZE];
  authorName(*post, who);
  // An event is logged just for a completed removal; a failed save is answered with the name of
  // the posts file.
  switch (_posts.remove(timestamp)) {
  case RoomPosts::Removal::REMOVED:
    _events.log(EventLog::EVENTS, "post %lu from %s removed by %s", (unsigned long)timestamp, who,
                k.local() ? "the console" : "an administrator");
    snprintf(k.reply, k.reply_size, "OK - post %lu removed", (unsigned long)timestamp);
    return;
  case RoomPosts::Removal::SAVE_FAILED:
    CommonCLI::saveFailedReply(k.reply, k.reply_size, post_file::FILE_NAME);
    return;
  case RoomPosts::Removal::NOT_FOUND:
    snprintf(k.reply, k.reply_size, "Err - no such post");
    return;
  }
}
