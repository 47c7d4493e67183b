// The relay strip of every port, live over /api/v1/events. A click sends one command; what the
// page shows is always what the daemon read back from the port, and nothing while that is not
// known: a strip whose state is unknown is disabled and says since when.
"use strict";

const ports = new Map();  // name -> {section, state}
let token = localStorage.getItem("velmora-token") || sessionStorage.getItem("velmora-token") || "";
let socket = null;
let retry = 500;
let live = false;
let lostSince = null;      // when the daemon stopped answering
let waitingForToken = false;

function headers() {
    const h = {"Content-Type": "application/json"};
    if (token) h.Authorization = "Bearer " + token;
    return h;
}

function clock(date) {
    return [date.getHours(), date.getMinutes(), date.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");
}

function setConnection(text) {
    document.getElementById("connection").textContent = text;
}

// Shown once; a retry never moves the focus, and nothing is tried again until the user answers.
function askToken(message) {
    const form = document.getElementById("token-form");
    waitingForToken = true;
    document.getElementById("token-error").textContent = message;
    setConnection("Waiting for the access token");
    if (form.hidden) {
        form.hidden = false;
        document.getElementById("token").focus();
    }
    showUnknown();
}

async function send(method, path, body) {
    let response;
    try {
        response = await fetch(path, {method, headers: headers(), body: JSON.stringify(body || {})});
    } catch (e) {
        return;  // the daemon is away: the strip already says so
    }
    const answer = await response.json().catch(() => ({}));
    if (response.status === 401) {
        askToken(token ? "That token was not accepted. Enter the right one." : "This server wants its access token.");
        return;
    }
    if (!response.ok) {
        const entry = ports.get(path.split("/")[4]);
        if (entry) entry.section.querySelector(".port-error").textContent = answer.error || response.statusText;
        return;
    }
    show(answer);
}

function build(state) {
    const template = document.getElementById("port-template").content.cloneNode(true);
    const section = template.querySelector(".port");
    section.querySelector(".port-name").textContent = state.name;
    section.querySelector(".port-address").textContent = state.port !== state.name ? "(" + state.port + ")" : "";
    section.setAttribute("aria-label", "Port " + state.name);
    const channels = section.querySelector(".channels");
    for (const relay of state.relays) {
        const column = document.createElement("div");
        column.className = "channel";
        const indicator = document.createElement("span");
        indicator.className = "indicator";
        indicator.setAttribute("aria-hidden", "true");
        const button = document.createElement("button");
        button.type = "button";
        button.className = "switch";
        button.dataset.channel = relay.channel;
        button.addEventListener("click", () => {
            const on = ports.get(state.name).state.relays[relay.channel - 1].on;
            send("PUT", `/api/v1/ports/${state.name}/relays/${relay.channel}`, {on: !on});
        });
        const name = document.createElement("span");
        name.className = "channel-name";
        column.append(indicator, button, name);
        if (relay.pulse_ms) {
            const pulse = document.createElement("button");
            pulse.type = "button";
            pulse.className = "pulse";
            pulse.textContent = "Pulse";
            pulse.addEventListener("click",
                () => send("POST", `/api/v1/ports/${state.name}/relays/${relay.channel}/pulse`, {ms: relay.pulse_ms}));
            column.append(pulse);
        }
        channels.append(column);
    }
    // The port's input lines, read-only: a small lamp and a name each.
    const inputs = section.querySelector(".inputs");
    for (const input of state.inputs || []) {
        const item = document.createElement("li");
        item.className = "input";
        const lamp = document.createElement("span");
        lamp.className = "lamp";
        lamp.setAttribute("aria-hidden", "true");
        const name = document.createElement("span");
        name.className = "input-name";
        item.append(lamp, name);
        inputs.append(item);
    }
    inputs.hidden = !(state.inputs && state.inputs.length);
    section.querySelector(".all-on").addEventListener("click",
        () => send("PUT", `/api/v1/ports/${state.name}/byte`, {value: 255}));
    section.querySelector(".all-off").addEventListener("click",
        () => send("PUT", `/api/v1/ports/${state.name}/byte`, {value: 0}));
    document.getElementById("ports").append(section);
    return section;
}

// Draws a port as the daemon last told it, or, with `since` (when the page lost the daemon), as
// unknown since then. A port the daemon cannot tell is unknown since the daemon's own time of
// that change (status_since), whenever the page was opened.
function draw(entry, since) {
    const state = entry.state;
    const section = entry.section;
    const known = !since && state.status === "online" && state.byte !== null;
    const status = section.querySelector(".port-status");
    if (known) {
        status.textContent = "online";
        status.className = "port-status online";
    } else {
        const why = since ? "daemon unreachable" : state.status === "offline" ? "port offline" : "not read yet";
        const unknownSince = since || new Date(state.status_since);
        status.textContent = `unknown since ${clock(unknownSince)} (${why})`;
        status.className = "port-status unknown";
    }
    section.classList.toggle("unknown", !known);
    section.querySelector(".port-error").textContent = !since && state.error ? state.error : "";
    const last = state.last_change;
    section.querySelector(".last-change").textContent =
        last ? `Last change ${clock(new Date(last.time))} by ${last.source}` : "";
    section.querySelectorAll(".channel").forEach((column, i) => {
        const relay = state.relays[i];
        const on = known && relay.on;
        const indicator = column.querySelector(".indicator");
        indicator.classList.toggle("on", on);
        indicator.classList.toggle("unknown", !known);
        const button = column.querySelector("button.switch");
        // As in the window: the caption names what the next click does.
        const caption = known ? (on ? "OFF" : "ON") : "?";
        button.textContent = caption;
        button.disabled = !known;
        const now = known ? (on ? "on" : "off") : "unknown";
        button.setAttribute("aria-label", `${caption} - Channel ${relay.channel} (${relay.name}): ${now}`);
        button.setAttribute("aria-pressed", known ? (on ? "true" : "false") : "mixed");
        const name = column.querySelector(".channel-name");
        name.textContent = relay.name;
        name.title = relay.name;
        const pulse = column.querySelector("button.pulse");
        if (pulse) {
            pulse.disabled = !known;
            pulse.setAttribute("aria-label", `Pulse - Channel ${relay.channel} (${relay.name}), ${relay.pulse_ms} ms`);
        }
    });
    section.querySelectorAll(".group button").forEach((button) => { button.disabled = !known; });
    section.querySelectorAll(".input").forEach((item, i) => {
        const input = state.inputs[i];
        const level = !known || input.on === null ? "unknown" : input.on ? "on" : "off";
        item.querySelector(".lamp").className = "lamp " + level;
        item.querySelector(".input-name").textContent = input.name;
        const where = input.line !== undefined ? `line ${input.line}` : `pin ${input.pin}`;
        item.setAttribute("aria-label", `${input.name} (${where}): ${level}`);
        item.title = `Input ${input.input}, ${where}`;
    });
}

function show(state) {
    let entry = ports.get(state.name);
    if (!entry) {
        entry = {section: build(state), state};
        ports.set(state.name, entry);
    }
    entry.state = state;
    draw(entry, null);
}

function showUnknown() {
    for (const entry of ports.values()) draw(entry, lostSince || new Date());
}

// "velmora.token." and the token in base64url: what a subprotocol may hold. Tokens are printable
// ASCII (the daemon refuses others), which btoa takes as it is.
function tokenProtocol(text) {
    return "velmora.token." + btoa(text).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function connect() {
    if (waitingForToken) return;
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    // The token goes with the upgrade request itself, as a subprotocol (a page cannot set the
    // Authorization header of a WebSocket): the socket is let in at once, with no round trip in
    // which it could be taken for one that never shows it.
    let protocols = [];
    try {
        if (token) protocols = ["velmora", tokenProtocol(token)];
    } catch (e) {  // beyond Latin-1: no token of ours
        askToken("That token was not accepted. Enter the right one.");
        return;
    }
    socket = new WebSocket(`${scheme}//${location.host}/api/v1/events`, protocols);
    live = false;
    socket.onmessage = (event) => {
        // "Live" once the state really flows, not when a socket merely opened.
        if (!live) {
            live = true;
            lostSince = null;
            retry = 500;
            setConnection("Live");
        }
        show(JSON.parse(event.data));
    };
    socket.onclose = (event) => {
        socket = null;
        if (event.code === 4001 || event.code === 4003) {
            askToken(event.code === 4003 ? "That token was not accepted. Enter the right one."
                                         : "This server wants its access token.");
            return;
        }
        if (!lostSince) lostSince = new Date();
        live = false;
        setConnection(`No connection to the daemon since ${clock(lostSince)}; trying again…`);
        showUnknown();
        setTimeout(connect, retry);
        retry = Math.min(retry * 2, 4000);  // back within five seconds of the daemon's return
    };
}

document.getElementById("token-form").addEventListener("submit", (event) => {
    event.preventDefault();
    token = document.getElementById("token").value.trim();
    localStorage.removeItem("velmora-token");
    sessionStorage.removeItem("velmora-token");
    const remember = document.getElementById("remember").checked;
    (remember ? localStorage : sessionStorage).setItem("velmora-token", token);
    document.getElementById("token-form").hidden = true;
    waitingForToken = false;
    setConnection("Connecting…");
    if (socket) socket.close();
    else connect();
});

// A server that wants a token says so at once: the first visit shows the form without waiting
// for the socket.
(async () => {
    try {
        const response = await fetch("/api/v1/ports", {headers: headers()});
        if (response.status === 401) {
            askToken(token ? "That token was not accepted. Enter the right one." : "This server wants its access token.");
            return;
        }
    } catch (e) { /* the daemon is away: the socket keeps trying */ }
    connect();
})();
