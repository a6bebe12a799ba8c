// The status page. It follows /status/events, which is not a player connection, so watching
// the server never keeps an update from installing.
export const statusPage = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tellur Server</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 2rem auto; max-width: 34rem; color: #1d2330; }
  h1 { font-size: 1.6rem; margin-bottom: 1.2rem; }
  dl { display: grid; grid-template-columns: 12rem 1fr; gap: .6rem 1rem; font-size: 1.1rem; }
  dt { color: #5a6475; }
  dd { margin: 0; font-weight: 600; }
  #update.waiting { color: #a15c00; }
  button { margin-top: 1.4rem; font-size: 1.1rem; padding: .5rem 1.4rem; }
  #connection { margin-top: 1.4rem; color: #5a6475; font-size: .9rem; }
</style>
</head>
<body>
<h1>Tellur Server</h1>
<dl>
  <dt>Version</dt><dd id="version">…</dd>
  <dt>Uptime</dt><dd id="uptime">…</dd>
  <dt>Players connected</dt><dd id="players">…</dd>
  <dt>Players</dt><dd id="player-names">…</dd>
  <dt>Update</dt><dd id="update">…</dd>
  <dt>Session</dt><dd id="session">…</dd>
</dl>
<button id="start" type="button">Start</button>
<p id="connection">Connecting…</p>
<script>
  const byId = (id) => document.getElementById(id);
  let uptimeBase = 0;
  let uptimeSince = performance.now();
  let connected = false;

  function showUptime() {
    if (!connected) return;
    const total = Math.floor(uptimeBase + (performance.now() - uptimeSince) / 1000);
    const hours = Math.floor(total / 3600);
    const minutes = Math.floor((total % 3600) / 60);
    const seconds = String(total % 60).padStart(2, '0');
    byId('uptime').textContent = hours > 0
      ? hours + ':' + String(minutes).padStart(2, '0') + ':' + seconds
      : minutes + ':' + seconds;
  }

  function show(status) {
    connected = true;
    uptimeBase = status.uptimeSeconds;
    uptimeSince = performance.now();
    byId('version').textContent = status.version;
    byId('players').textContent = String(status.players);
    byId('player-names').textContent = status.playerNames.length ? status.playerNames.join(', ') : '–';
    const update = byId('update');
    update.textContent = status.updateWaiting === null
      ? 'none waiting'
      : status.updateWaiting + (status.players > 0 ? ' waits for the players to leave' : ' installs now');
    update.className = status.updateWaiting === null ? '' : 'waiting';
    byId('session').textContent = status.sessionStarted ? 'started' : 'not started';
    byId('start').disabled = status.sessionStarted;
    byId('connection').textContent = 'Live: updates without reloading.';
    showUptime();
  }

  const events = new EventSource('/status/events');
  events.addEventListener('status', (event) => show(JSON.parse(event.data)));
  events.addEventListener('error', () => {
    connected = false;
    byId('connection').textContent = 'Server unreachable (restarting?); reconnecting…';
  });
  byId('start').addEventListener('click', () => fetch('/start', { method: 'POST' }));
  setInterval(showUptime, 1000);
</script>
</body>
</html>
`;
