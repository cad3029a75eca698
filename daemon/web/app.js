'use strict';
// zervalod's page: the boxes' lamps live over the stream, switching through the API.
(() => {
  const TOKEN_KEY = 'zervalo.token';
  const MAX_EVENTS = 200;
  const RETRY_FIRST_MS = 500;
  const RETRY_MAX_MS = 10000;

  const WORDS = {
    zh: {
      signIn: '登录', signOut: '退出', signInTitle: '输入令牌', token: '令牌',
      publicNote: '现在是只读浏览。输入操作员令牌后才能开关。',
      events: '事件', noEvents: '暂无事件', cancel: '取消', channels: '通道',
      press: '开关', on: '开机', off: '关机', cycle: '重启',
      lamp: { on: '开', off: '关', unknown: '未知' },
      up: '在线', down: '离线', lastReply: '最后回复', never: '从未回复',
      result: {
        confirmed: '已确认', contradicted: '状态不符', no_reply: '无应答',
        shutting_down: '服务停止', seen: '现场变化',
      },
      outside: '外部', operator: '操作员', viewer: '只读', publicRead: '只读浏览',
      wrongToken: '令牌不正确，请重新输入。',
      tokenGone: '令牌已失效，请重新输入。',
      forbidden: '此令牌无权操作',
      unreachable: '服务不可达',
      wait: (n) => `错误次数过多，请等待 ${n} 秒后再试。`,
      away: (t) => `服务不可达（自 ${t} 起），正在重新连接…`,
      confirmTitle: { off: '确认关机', cycle: '确认重启' },
      confirmText: {
        off: (box, ch) => `关闭 ${box} 的 ${ch}？`,
        cycle: (box, ch) => `重启 ${box} 的 ${ch}？先关机，约 2 秒后再开机。`,
      },
      chName: (num, label) => `${num} 号通道${label ? `（${label}）` : ''}`,
    },
    en: {
      signIn: 'Sign in', signOut: 'Sign out', signInTitle: 'Enter your token', token: 'Token',
      publicNote: 'You are viewing read-only. Enter an operator token to switch.',
      events: 'Events', noEvents: 'No events yet', cancel: 'Cancel', channels: 'channels',
      press: 'Press', on: 'On', off: 'Off', cycle: 'Cycle',
      lamp: { on: 'on', off: 'off', unknown: 'unknown' },
      up: 'up', down: 'down', lastReply: 'last reply', never: 'never replied',
      result: {
        confirmed: 'confirmed', contradicted: 'contradicted', no_reply: 'no reply',
        shutting_down: 'service stopping', seen: 'seen at the box',
      },
      outside: 'outside', operator: 'operator', viewer: 'viewer', publicRead: 'read-only',
      wrongToken: 'That token is not valid. Please enter it again.',
      tokenGone: 'Your token is no longer valid. Please enter it again.',
      forbidden: 'not allowed for this token',
      unreachable: 'service unreachable',
      wait: (n) => `Too many wrong tokens: please wait ${n} seconds and try again.`,
      away: (t) => `The service is away (since ${t}); reconnecting…`,
      confirmTitle: { off: 'Switch off?', cycle: 'Cycle?' },
      confirmText: {
        off: (box, ch) => `Switch off ${ch} of ${box}?`,
        cycle: (box, ch) => `Cycle ${ch} of ${box}? It goes off, and on again about 2 s later.`,
      },
      chName: (num, label) => `channel ${num}${label ? ` (${label})` : ''}`,
    },
  };

  // The first of the browser's languages that is Chinese or English decides.
  function pickLanguage() {
    for (const l of navigator.languages || [navigator.language || '']) {
      const s = String(l).toLowerCase();
      if (s.startsWith('zh')) return 'zh';
      if (s.startsWith('en')) return 'en';
    }
    return 'zh';
  }
  const lang = pickLanguage();
  const t = WORDS[lang];
  document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
  for (const e of document.querySelectorAll('[data-t]')) e.textContent = t[e.dataset.t];

  const $ = (id) => document.getElementById(id);
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  const pad = (n) => String(n).padStart(2, '0');
  function clock(iso) {
    const d = iso instanceof Date ? iso : new Date(iso);
    if (Number.isNaN(d.getTime())) return '';
    const hms = `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
    if (d.toDateString() === new Date().toDateString()) return hms;
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${hms}`;
  }
  function timeEl(iso) {
    const e = el('time', null, clock(iso));
    e.dateTime = iso instanceof Date ? iso.toISOString() : iso;
    return e;
  }

  let token = sessionStorage.getItem(TOKEN_KEY) || '';
  let role = null;
  let name = null;
  let publicRead = false;
  let message = '';
  const boxes = new Map();
  let layout = '';
  const tiles = new Map(); // "box/channel" -> the tile's parts
  const busy = new Map(); // "box/channel" -> requests in flight
  const results = new Map(); // "box/channel" -> [text, class]
  let events = new Map();
  let streamed = [];
  let socket = null;
  let streamGen = 0;
  let retryMs = RETRY_FIRST_MS;
  let retryTimer = 0;
  let awaySince = null;
  let drawn = false;
  let focusBoxes = false;

  function api(path, method) {
    const headers = token ? { Authorization: `Bearer ${token}` } : {};
    return fetch(path, { method: method || 'GET', headers, cache: 'no-store', credentials: 'omit' });
  }
  async function jsonOf(r) {
    try {
      return await r.json();
    } catch (e) {
      return {};
    }
  }
  const retryAfter = (r, body) => Number(r.headers.get('Retry-After')) || body.retry_after || 60;
  const keyOf = (box, ch) => `${box}/${ch}`;
  const labelOf = (box, ch) => {
    const b = boxes.get(box);
    const c = b && b.channels[ch - 1];
    return (c && c.label) || '';
  };
  const chText = (ch, label) => (label ? `${pad(ch)} ${label}` : pad(ch));

  // --- the header and the sign-in form ---

  function showHeader() {
    const who = $('who');
    who.hidden = !publicRead && !role;
    who.textContent = publicRead ? t.publicRead : `${name} · ${t[role]}`;
    $('sign-out').hidden = !token;
    $('sign-in-open').hidden = !publicRead || !$('sign-in').hidden;
  }

  function showSignIn(text, note) {
    $('sign-in').hidden = false;
    $('sign-in-note').hidden = !note;
    $('sign-in-error').textContent = text || '';
    showHeader();
    $('token').focus();
  }

  function hideSignIn() {
    $('sign-in').hidden = true;
    $('sign-in-error').textContent = '';
    showHeader();
  }

  function lockedOut(seconds) {
    const submit = $('sign-in-submit');
    showSignIn(t.wait(seconds), false);
    submit.disabled = true;
    setTimeout(() => {
      submit.disabled = false;
      if (token) start();
    }, seconds * 1000);
  }

  // Who the token is comes from the stream's hello.
  function useToken(value) {
    token = value;
    role = null;
    name = null;
  }

  function forgetToken(why) {
    useToken('');
    sessionStorage.removeItem(TOKEN_KEY);
    message = why;
    start();
  }

  $('sign-in-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const value = $('token').value.trim();
    if (!value) return;
    useToken(value);
    sessionStorage.setItem(TOKEN_KEY, token);
    $('token').value = '';
    message = '';
    // The form goes away: focus moves on to the boxes once drawn.
    focusBoxes = true;
    start();
  });
  $('sign-out').addEventListener('click', () => forgetToken(''));
  $('sign-in-open').addEventListener('click', () => showSignIn('', true));

  // --- boxes and tiles ---

  function boxStatus(b) {
    if (b.up) return `${t.up} · ${b.address} · ${b.transport.toUpperCase()}`;
    const last = b.last_reply ? `${t.lastReply} ${clock(b.last_reply)}` : t.never;
    return `${t.down} · ${last}`;
  }

  function tile(box, c, withButtons) {
    const li = el('li', 'tile');
    const label = el('span', 'label');
    const lampRow = el('span', 'lamp-row');
    const lamp = el('span', 'lamp');
    lamp.setAttribute('aria-hidden', 'true');
    const state = el('span', 'state');
    lampRow.append(lamp, state);
    const changed = el('p', 'changed');
    li.append(el('span', 'num', pad(c.channel)), label, lampRow, changed);
    const buttons = [];
    if (withButtons) {
      const row = el('div', 'actions');
      for (const action of ['press', 'on', 'off', 'cycle']) {
        const b = el('button', `act act-${action}`, t[action]);
        b.type = 'button';
        b.dataset.box = box;
        b.dataset.channel = c.channel;
        b.dataset.action = action;
        buttons.push(b);
        row.append(b);
      }
      li.append(row);
    }
    const result = el('p', 'result');
    li.append(result);
    const parts = { li, label, lamp, state, changed, result, buttons };
    tiles.set(keyOf(box, c.channel), parts);
    return parts;
  }

  function drawTile(box, c, up) {
    const key = keyOf(box, c.channel);
    const p = tiles.get(key);
    if (!p) return;
    const shown = up ? c.state : 'unknown';
    p.label.textContent = c.label || '';
    p.label.title = c.label || '';
    p.lamp.className = `lamp lamp-${shown}`;
    p.state.textContent = t.lamp[shown];
    p.changed.textContent = c.changed
      ? `${clock(c.changed)} ${c.changed_by === 'outside' ? t.outside : c.changed_by || ''}`
      : '';
    for (const b of p.buttons)
      b.setAttribute('aria-label', `${chText(c.channel, c.label)} ${t[b.dataset.action]}`);
    const n = busy.get(key) || 0;
    p.li.classList.toggle('busy', n > 0);
    p.li.setAttribute('aria-busy', n > 0 ? 'true' : 'false');
    const [text, cls] = results.get(key) || ['', ''];
    p.result.textContent = text;
    p.result.className = `result ${cls}`;
  }

  function drawBox(b) {
    boxes.set(b.name, b);
    const section = $(`box-${b.name}`);
    if (!section) return;
    section.classList.toggle('down', !b.up);
    section.querySelector('.box-status').textContent = boxStatus(b);
    for (const c of b.channels) drawTile(b.name, c, b.up);
  }

  function drawBoxes(list) {
    const withButtons = role === 'operator';
    const shape = `${withButtons}|${list.map((b) => b.name).join(',')}`;
    if (shape !== layout) {
      layout = shape;
      tiles.clear();
      const sections = list.map((b) => {
        const s = el('section', 'box');
        s.id = `box-${b.name}`;
        s.setAttribute('aria-labelledby', `box-title-${b.name}`);
        const head = el('div', 'box-head');
        const h = el('h2', null, b.name);
        h.id = `box-title-${b.name}`;
        h.tabIndex = -1;
        head.append(h, el('p', 'box-status'));
        const grid = el('ol', 'grid');
        grid.setAttribute('aria-label', `${b.name} ${t.channels}`);
        for (const c of b.channels) grid.append(tile(b.name, c, withButtons).li);
        s.append(head, grid);
        return s;
      });
      $('boxes').replaceChildren(...sections);
    }
    boxes.clear();
    for (const b of list) drawBox(b);
    const first = $('boxes').querySelector('h2');
    if (focusBoxes && first && $('sign-in').hidden) {
      focusBoxes = false;
      first.focus();
    }
    if (!drawn && list.length) {
      drawn = true;
      performance.mark('lamps-drawn');
    }
  }

  function applyChannel(box, c) {
    const b = boxes.get(box);
    if (!b || !c || !c.channel) return;
    b.channels[c.channel - 1] = c;
    drawTile(box, c, b.up);
  }

  // --- switching ---

  function ask(box, ch, action) {
    const d = $('confirm');
    $('confirm-title').textContent = t.confirmTitle[action];
    $('confirm-text').textContent = t.confirmText[action](box, t.chName(pad(ch), labelOf(box, ch)));
    $('confirm-ok').textContent = t[action];
    d.returnValue = '';
    d.showModal();
    return new Promise((resolve) => {
      d.addEventListener('close', () => resolve(d.returnValue === 'ok'), { once: true });
    });
  }

  function setResult(box, ch, text, cls) {
    const key = keyOf(box, ch);
    results.set(key, [text, cls]);
    const b = boxes.get(box);
    if (b) drawTile(box, b.channels[ch - 1], b.up);
  }

  async function send(box, ch, action) {
    const key = keyOf(box, ch);
    busy.set(key, (busy.get(key) || 0) + 1);
    setResult(box, ch, `${t[action]}…`, 'pending');
    let text;
    let cls = 'bad';
    try {
      const path = `/api/v1/boxes/${encodeURIComponent(box)}/channels/${ch}/${action}`;
      const r = await api(path, 'POST');
      const body = await jsonOf(r);
      if (body.channel) applyChannel(box, body.channel);
      if (body.result) {
        text = t.result[body.result] || body.result;
        if (body.result === 'contradicted') text += ` (${t.lamp[body.state] || body.state})`;
        if (body.result === 'confirmed') cls = 'good';
      } else if (r.status === 401) {
        forgetToken(t.tokenGone);
        text = t.tokenGone;
      } else if (r.status === 403) {
        text = t.forbidden;
      } else if (r.status === 429) {
        text = t.wait(retryAfter(r, body));
      } else {
        text = body.error || `HTTP ${r.status}`;
      }
    } catch (e) {
      text = t.unreachable;
    }
    busy.set(key, busy.get(key) - 1);
    setResult(box, ch, text, cls);
    $('announce').textContent = `${chText(ch, labelOf(box, ch))} ${t[action]}: ${text}`;
  }

  $('boxes').addEventListener('click', async (e) => {
    const b = e.target.closest('button[data-action]');
    if (!b) return;
    const { box, action } = b.dataset;
    const ch = Number(b.dataset.channel);
    if ((action === 'off' || action === 'cycle') && !(await ask(box, ch, action))) return;
    send(box, ch, action);
  });

  // --- events ---

  function drawEvents() {
    const list = [...events.values()].sort((a, b) => b.id - a.id);
    for (const ev of list.slice(MAX_EVENTS)) events.delete(ev.id);
    if (!list.length) {
      $('events').replaceChildren(el('li', 'event-none', t.noEvents));
      return;
    }
    $('events').replaceChildren(
      ...list.slice(0, MAX_EVENTS).map((ev) => {
        const li = el('li', `event ev-${ev.result}`);
        const who = ev.by === 'outside' ? t.outside : ev.by;
        const what = `${ev.box} ${chText(ev.channel, labelOf(ev.box, ev.channel))} ${t[ev.action] || ev.action}`;
        li.append(timeEl(ev.time), el('span', 'ev-who', who), el('span', 'ev-what', what),
          el('span', 'ev-result', t.result[ev.result] || ev.result));
        return li;
      }));
  }

  async function loadEvents(gen) {
    let body;
    try {
      const r = await api('/api/v1/events?limit=50');
      if (!r.ok) return;
      body = await r.json();
    } catch (e) {
      return;
    }
    if (gen !== streamGen) return;
    // Ids start again when the service does: this list replaces what came before.
    events = new Map();
    for (const ev of [...(body.events || []), ...streamed]) events.set(ev.id, ev);
    streamed = [];
    drawEvents();
  }

  // --- the stream ---

  function showAway() {
    const banner = $('away');
    banner.textContent = awaySince ? t.away(clock(awaySince)) : '';
    banner.classList.toggle('shown', !!awaySince);
    document.body.classList.toggle('away', !!awaySince);
  }

  function retryLater(what) {
    if (!awaySince) awaySince = new Date();
    showAway();
    clearTimeout(retryTimer);
    retryTimer = setTimeout(what, retryMs);
    retryMs = Math.min(retryMs * 2, RETRY_MAX_MS);
  }

  function closeStream() {
    streamGen += 1;
    clearTimeout(retryTimer);
    if (socket) socket.close();
    socket = null;
  }

  function openStream() {
    closeStream();
    const gen = streamGen;
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const s = new WebSocket(`${scheme}//${location.host}/api/v1/stream`);
    socket = s;
    s.onopen = () => s.send(JSON.stringify({ token }));
    s.onmessage = (e) => {
      if (gen !== streamGen) return;
      let m;
      try {
        m = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      onMessage(m, gen);
    };
    s.onclose = () => {
      if (gen !== streamGen) return;
      socket = null;
      retryLater(openStream);
    };
  }

  function onMessage(m, gen) {
    if (m.type === 'hello' || m.type === 'boxes') {
      // A reload may have changed the token's role or its boxes.
      role = m.role || role;
      name = m.name === undefined ? name : m.name;
      showHeader();
      drawBoxes(m.boxes || []);
    }
    if (m.type === 'hello') {
      retryMs = RETRY_FIRST_MS;
      awaySince = null;
      showAway();
      streamed = [];
      loadEvents(gen);
    } else if (m.type === 'box' && m.box) {
      if (boxes.has(m.box.name)) drawBox(m.box);
    } else if (m.type === 'event' && m.event) {
      streamed.push(m.event);
      events.set(m.event.id, m.event);
      drawEvents();
    } else if (m.type === 'error') {
      closeStream();
      if (m.status === 401) forgetToken(token ? t.tokenGone : '');
      else if (m.status === 429) lockedOut(m.retry_after || 60);
    }
  }

  // --- start: check the token, draw, then follow the stream ---

  async function start() {
    closeStream();
    let r;
    try {
      r = await api('/api/v1/boxes');
    } catch (e) {
      retryLater(start);
      return;
    }
    const body = await jsonOf(r);
    if (r.status === 200) {
      publicRead = !token;
      role = publicRead ? 'viewer' : role;
      if (publicRead && message) showSignIn(message, true);
      else hideSignIn();
      message = '';
      $('events-pane').hidden = false;
      drawBoxes(body.boxes || []);
      openStream();
      return;
    }
    role = null;
    name = null;
    publicRead = false;
    layout = '';
    $('boxes').replaceChildren();
    $('events-pane').hidden = true;
    if (r.status === 401) {
      if (token) {
        forgetToken(t.wrongToken);
        return;
      }
      showSignIn(message, false);
    } else if (r.status === 429) {
      lockedOut(retryAfter(r, body));
    } else {
      retryLater(start);
    }
  }

  start();
})();
