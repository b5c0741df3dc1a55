// A WebSocket client of the API server on node's ws, for the tests: one scenario per run,
// its findings as one JSON line on standard output, exit code 0 when the scenario ran (the
// test judges the findings), 2 on a usage error, 3 when nothing happened within 20 s.
//
//   node ws_client.js SCENARIO ws://127.0.0.1:PORT/ [ARG]
//
// Scenarios:
//   echo            one echo request; {"answers": [...], "close": code}
//   wait            the 5 s "wait" method; counts the pongs (heartbeats) before the answer
//   wait-interrupt  "wait", and an echo sent after the first heartbeat: the probe must fail
//   fragmented      an echo request in two fragments with a ping between them
//   close-between   the first fragment of a request, then a close frame
//   size N          an echo request of exactly N bytes
// Findings: answers (parsed responses), pongs (payload texts), close (the code the server
// sent, 1006 when the connection just ended), elapsedMs.
'use strict';
const WebSocket = require('ws');

const [scenario, url, arg] = process.argv.slice(2);
if (!scenario || !url) {
    console.error('usage: ws_client.js SCENARIO URL [ARG]');
    process.exit(2);
}

const started = Date.now();
const findings = { answers: [], pongs: [], close: null, elapsedMs: 0 };
const ws = new WebSocket(url, { origin: 'http://localhost' });

function finish() {
    findings.elapsedMs = Date.now() - started;
    process.stdout.write(JSON.stringify(findings) + '\n');
    process.exit(0);
}

// An echo request of exactly `size` bytes: an envelope key the server ignores takes up the
// rest, so the answer stays small.
function sizedRequest(size) {
    const head = '{"request":"echo","parameters":{"text":"hello","n":7},"pad":"';
    const tail = '"}';
    return head + 'x'.repeat(size - head.length - tail.length) + tail;
}

const echoRequest = JSON.stringify({ request: 'echo', parameters: { text: 'hello', n: 7 } });

ws.on('message', (data, isBinary) => {
    findings.answers.push(isBinary ? { binary: data.length } : JSON.parse(data.toString()));
    const expected = scenario === 'wait-interrupt' ? 2 : 1;
    if (findings.answers.length >= expected)
        ws.close(1000);
});

ws.on('pong', (data) => {
    findings.pongs.push(data.toString());
    if (scenario === 'wait-interrupt' && findings.pongs.length === 1)
        ws.send(echoRequest);
});

ws.on('close', (code) => {
    if (findings.close === null)
        findings.close = code;
    finish();
});

ws.on('error', (error) => {
    findings.error = String(error.message || error);
});

ws.on('open', () => {
    switch (scenario) {
    case 'echo':
        ws.send(echoRequest);
        break;
    case 'wait':
    case 'wait-interrupt':
        ws.send(JSON.stringify({ request: 'wait' }));
        break;
    case 'fragmented': {
        const half = Math.floor(echoRequest.length / 2);
        ws.send(echoRequest.slice(0, half), { fin: false });
        ws.ping('between');
        ws.send(echoRequest.slice(half), { fin: true });
        break;
    }
    case 'close-between':
        ws.send(echoRequest.slice(0, 10), { fin: false });
        ws.close(1000);
        break;
    case 'size':
        ws.send(sizedRequest(Number(arg)));
        break;
    default:
        console.error('unknown scenario ' + scenario);
        process.exit(2);
    }
});

setTimeout(() => {
    findings.timedOut = true;
    findings.elapsedMs = Date.now() - started;
    process.stdout.write(JSON.stringify(findings) + '\n');
    process.exit(3);
}, 20000).unref();
