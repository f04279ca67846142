// The room client's page: the rooms heard, the chosen room's conversation, the login and the posting.
// Everything it shows comes from the air (names, posts, keys): it is only ever set as text, never as
// markup.
'use strict';

const $ = (id) => document.getElementById(id);
const model = { me: {}, rooms: [], names: {}, session: {}, posts: new Map(), limits: { text_bytes: 150 } };
const encoder = new TextEncoder();

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function shortKey(key) { return (key || '').slice(0, 8); }

function clock(seconds) {
  const d = new Date(seconds * 1000);
  const same = d.toDateString() === new Date().toDateString();
  return same ? d.toLocaleTimeString() : d.toLocaleString();
}

async function ask(path, body) {
  const resp = await fetch(path, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  if (!resp.ok) return { ok: false, message: (await resp.text()).trim() || resp.statusText };
  return resp.json();
}

// ---- rooms ----------------------------------------------------------------------------------------

function renderRooms() {
  const list = $('rooms');
  list.replaceChildren();
  for (const r of model.rooms) {
    const li = el('li');
    li.dataset.key = r.key;
    if (r.key === model.session.room) li.className = 'current';
    const b = el('button');
    b.type = 'button';
    b.append(el('span', 'room-name', r.name || '(no name)'));
    if (r.pinned) {
      const badge = el('span', 'badge', 'pinned');
      badge.title = 'this name was chosen with this key before';
      b.append(badge);
    }
    const how = [shortKey(r.key)];
    if (r.hops !== null && r.hops !== undefined) how.push(r.hops === 0 ? 'neighbour' : r.hops + ' hops');
    if (r.snr !== null && r.snr !== undefined) how.push('SNR ' + r.snr + ' dB');
    b.append(el('span', 'room-how', how.join(' · ')));
    b.title = r.key;
    b.addEventListener('click', () => choose(r.key, false));
    li.append(b);
    list.append(li);
  }
  $('no-rooms').hidden = model.rooms.length > 0;
}

async function choose(key, byKey) {
  $('choice').hidden = true;
  const r = await ask('/api/room', { key, by_key: byKey });
  if (r.ok) return;
  // Refused: the name belongs to more than one node now. The user picks a key, knowingly.
  $('choice-text').textContent = r.message;
  const keys = $('choice-keys');
  keys.replaceChildren();
  for (const k of r.keys || []) {
    const li = el('li');
    const b = el('button', '', 'talk to ' + k);
    b.type = 'button';
    b.addEventListener('click', () => choose(k, true));
    li.append(b);
    keys.append(li);
  }
  $('choice').hidden = false;
}

// ---- the conversation -----------------------------------------------------------------------------

const STATES = {
  queued: (s) => (s.reachable === false ? 'not sent yet: the room is not answering; it goes out when the room is back'
    : 'waiting to be sent'),
  sent: () => 'sent, waiting for the room',
  acked: () => 'acked by the room',
  unacked: () => 'not acked: no answer from the room; it goes out again when the room is back',
  refused: () => 'refused by the room: not kept, not sent again',
};

function authorOf(p) {
  if (p.system) return 'room';
  if (p.own) return model.me.name || 'me';
  return model.names[p.author] || p.name || p.author;
}

function postItem(p) {
  const li = el('li', p.system ? 'system' : p.own ? 'own' : 'other');
  li.dataset.id = p.id;
  li.dataset.state = p.state;
  const meta = el('div', 'meta');
  const author = el('span', 'author', authorOf(p));
  author.title = p.author;
  const t = el('time', '', clock(p.time));
  t.dateTime = new Date(p.time * 1000).toISOString();
  meta.append(author, t);
  li.append(meta, el('div', 'text', p.text));
  if (p.own) {
    const state = el('div', 'state');
    const text = el('span', 'state-text', (STATES[p.state] || (() => p.state))(model.session));
    if (p.note) text.title = p.note;
    state.append(text);
    // Receipts, when the room tells who has the post: "delivered to N of M".
    const receipts = el('span', 'receipts');
    if (p.receipts && typeof p.receipts.delivered === 'number') {
      receipts.textContent = '· delivered to ' + p.receipts.delivered +
        (typeof p.receipts.of === 'number' ? ' of ' + p.receipts.of : '');
      const to = (p.receipts.to || []).join(', ');
      const notYet = (p.receipts.not_yet || []).join(', ');
      receipts.title = (to ? 'delivered to ' + to : 'delivered to no one yet') + (notYet ? '; not yet: ' + notYet : '');
    } else {
      receipts.hidden = true;
    }
    state.append(receipts);
    li.append(state);
  }
  return li;
}

function sortedPosts() {
  return [...model.posts.values()].sort((a, b) => a.time - b.time || a.seq - b.seq);
}

function renderPosts() {
  const list = $('posts');
  const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 30;
  list.replaceChildren(...sortedPosts().map(postItem));
  $('no-posts').hidden = !model.session.room || model.posts.size > 0;
  if (atEnd) list.scrollTop = list.scrollHeight;
}

function renderSession() {
  const s = model.session;
  const room = model.rooms.find((r) => r.key === s.room);
  $('room-name').textContent = s.room ? (room && room.name) || s.room_name || shortKey(s.room) : 'Choose a room';
  $('room-key').textContent = s.room || '';
  const login = s.login || {};
  let state = '';
  if (s.room) {
    if (login.state === 'in') state = 'logged in as ' + login.role + (s.reachable ? '' : ' · the room is not answering');
    else if (login.state === 'pending') state = 'logging in…';
    else state = 'not logged in';
    if (s.waiting) state += ' · ' + s.waiting + ' waiting to go out';
  }
  $('room-state').textContent = state;
  $('login').hidden = !s.room || login.state === 'in';
  $('login-button').disabled = login.state === 'pending';
  const status = $('login-status');
  status.textContent = login.state === 'failed' ? login.message : '';
  status.className = login.state === 'failed' ? 'failed' : '';
  $('compose').hidden = !s.room;
  $('receipts-button').hidden = login.state !== 'in';
  for (const li of document.querySelectorAll('#rooms li')) li.classList.toggle('current', li.dataset.key === s.room);
}

function renderMe() {
  $('me').textContent = model.me.key ? (model.me.name || 'room-client') + ' · ' + shortKey(model.me.key) : '';
  $('me').title = model.me.key || '';
}

function notice(text) {
  if (!text) return;
  const li = el('li', '', text);
  $('notices').append(li);
  setTimeout(() => li.remove(), 8000);
}

// ---- the composer ---------------------------------------------------------------------------------

function countBytes() {
  const n = encoder.encode($('text').value.trim()).length;
  const max = model.limits.text_bytes;
  $('count').textContent = n + ' / ' + max;
  $('count').className = n > max ? 'over' : 'muted';
  $('send').disabled = n === 0 || n > max;
}

$('text').addEventListener('input', countBytes);
$('compose').addEventListener('submit', async (e) => {
  e.preventDefault();
  const text = $('text').value;
  const r = await ask('/api/post', { text });
  const status = $('compose-status');
  if (r.ok) {
    $('text').value = '';
    status.textContent = '';
  } else {
    status.textContent = r.message;
  }
  status.className = r.ok ? '' : 'failed';
  countBytes();
});

$('receipts-button').addEventListener('click', async () => {
  $('receipts-button').disabled = true;
  const r = await ask('/api/receipts', {});
  $('receipts-button').disabled = false;
  // The receipts show on the posts themselves; only an answer without any is told.
  if (!r.ok) notice('receipts: ' + r.message);
  else if (r.posts === 0) notice('receipts: the room holds none of my posts written here');
});

$('login').addEventListener('submit', async (e) => {
  e.preventDefault();
  $('login-status').textContent = 'logging in…';
  $('login-status').className = '';
  const r = await ask('/api/login', { password: $('password').value });
  if (r.ok) $('password').value = '';
  else {
    $('login-status').textContent = r.message;
    $('login-status').className = 'failed';
  }
});

// ---- the stream -----------------------------------------------------------------------------------

function connect() {
  const source = new EventSource('/events');
  source.addEventListener('open', () => {
    $('link').textContent = '';
    $('link').className = 'muted';
  });
  source.addEventListener('error', () => {
    $('link').textContent = 'the client is not reachable; trying again…';
    $('link').className = 'lost';
  });
  source.addEventListener('snapshot', (e) => {
    const s = JSON.parse(e.data);
    Object.assign(model, { me: s.me, rooms: s.rooms, names: s.names, session: s.session, limits: s.limits });
    model.posts = new Map(s.posts.map((p) => [p.id, p]));
    renderMe();
    renderRooms();
    renderSession();
    renderPosts();
    countBytes();
  });
  source.addEventListener('rooms', (e) => {
    const s = JSON.parse(e.data);
    model.rooms = s.rooms;
    model.names = s.names;
    renderRooms();
    renderSession();
    renderPosts();
  });
  source.addEventListener('session', (e) => {
    model.session = JSON.parse(e.data);
    renderSession();
    renderPosts();
  });
  source.addEventListener('post', (e) => {
    const p = JSON.parse(e.data);
    if (p.room !== model.session.room) return;
    model.posts.set(p.id, p);
    renderPosts();
  });
  source.addEventListener('notice', (e) => notice(JSON.parse(e.data).text));
}

countBytes();
connect();
