// Drives @stoqey/ib, an independent TWS API client, against tools/twsim at several negotiated
// server versions. Fails when the client reports a message it cannot decode field for field
// (error 505/507/508: missing or left-over fields, unknown ids), when the simulator logs a
// protocol fault for anything the client sent, or when an operation does not answer as TWS would.
//
//   node twsim_interop.js --twsim PATH [--versions 145,166,176,178]
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { IBApi, EventName, SecType, OrderAction, OrderType, TimeInForce } = require("@stoqey/ib");

const DECODE_FAULT_CODES = new Set([505, 506, 507, 508]);
const WAIT_MS = 5000;

function parseArgs(argv) {
  const args = { twsim: null, versions: [145, 166, 176, 178] };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--twsim") args.twsim = argv[++i];
    else if (argv[i] === "--versions") args.versions = argv[++i].split(",").map(Number);
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!args.twsim) throw new Error("--twsim PATH is required");
  return args;
}

function startTwsim(binary, version, logPath, extra = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ["--port", "0", "--max-version", String(version), "--log", logPath,
                                 "--tick-ms", "100", "--lifetime-s", "120", ...extra],
                        { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    const timer = setTimeout(() => reject(new Error("twsim printed no port within 10 s")), 10000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/port=(\d+)\n/);
      if (m) {
        clearTimeout(timer);
        resolve({ child, port: Number(m[1]) });
      }
    });
    child.on("exit", (code) => reject(new Error(`twsim exited early (${code})`)));
  });
}

// Collects every event of one client, so that a step can wait for the first match.
class Recorder {
  constructor(ib) {
    this.events = [];
    this.waiters = [];
    this.decodeFaults = [];
    const names = ["connected", "disconnected", "server", "nextValidId", "managedAccounts", "currentTime", "position",
                   "positionEnd", "accountSummary", "accountSummaryEnd", "symbolSamples", "contractDetails",
                   "contractDetailsEnd", "pnl", "pnlSingle", "openOrder", "orderStatus", "openOrderEnd", "execDetails",
                   "commissionReport", "error", "info", "marketDataType", "tickPrice", "tickSize", "tickString",
                   "tickReqParams"];
    for (const name of names) {
      ib.on(EventName[name], (...args) => this.push(name, args));
    }
  }
  push(name, args) {
    if ((name === "error" || name === "info") && DECODE_FAULT_CODES.has(args[1])) {
      const message = args[0] instanceof Error ? args[0].message : String(args[0]);
      this.decodeFaults.push(`${args[1]}: ${message}`);
    }
    const event = { name, args };
    this.events.push(event);
    this.waiters = this.waiters.filter((w) => !(w.match(event) && (w.resolve(event), true)));
  }
  wait(what, match, ms = WAIT_MS) {
    const found = this.events.find((e) => match(e));
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const waiter = { match, resolve: (e) => { clearTimeout(timer); resolve(e); } };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`no ${what} within ${ms} ms`));
      }, ms);
      this.waiters.push(waiter);
    });
  }
  since(mark) {
    return this.events.slice(mark);
  }
}

const is = (name, pred = () => true) => (e) => e.name === name && pred(...e.args);

function check(condition, text) {
  if (!condition) throw new Error(text);
}

async function session(args, version) {
  const logPath = path.join(os.tmpdir(), `twsim-interop-${process.pid}-${version}.log`);
  fs.rmSync(logPath, { force: true });
  const { child, port } = await startTwsim(args.twsim, version, logPath);
  const ib = new IBApi({ host: "127.0.0.1", port });
  const r = new Recorder(ib);
  const clients = [ib];
  try {
    ib.connect(11);
    const server = await r.wait("server version", is("server"));
    check(server.args[0] === version, `negotiated ${server.args[0]}, expected ${version}`);
    const next = await r.wait("nextValidId", is("nextValidId"));
    const accounts = await r.wait("managedAccounts", is("managedAccounts"));
    check(accounts.args[0] === "DU1234567,U7654321", `managed accounts ${accounts.args[0]}`);
    await r.wait("data farm notice 2104", is("info", (_m, code) => code === 2104));

    ib.reqCurrentTime();
    await r.wait("currentTime", is("currentTime"));
    let mark = r.events.length;
    ib.reqManagedAccts();
    await r.wait("managedAccounts again", (e) => r.events.indexOf(e) >= mark && e.name === "managedAccounts");

    ib.reqPositions();
    await r.wait("positionEnd", is("positionEnd"));
    ib.cancelPositions();
    const acme = r.events.find(is("position", (acct, contract) => acct === "DU1234567" && contract.symbol === "ACME"));
    check(acme && acme.args[2] === 100 && acme.args[3] === 178.25, "ACME position of DU1234567 is not 100 @ 178.25");
    const glbx = r.events.find(is("position", (acct, contract) => contract.symbol === "GLBX"));
    check(glbx && glbx.args[2] === -50 && glbx.args[1].conId === 272093, "GLBX short position missing");

    const tags = "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,EquityWithLoanValue," +
                 "PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,SMA,InitMarginReq,MaintMarginReq," +
                 "AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds," +
                 "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq," +
                 "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";
    ib.reqAccountSummary(9001, "All", tags);
    await r.wait("accountSummaryEnd", is("accountSummaryEnd", (id) => id === 9001));
    ib.cancelAccountSummary(9001);
    const netliq = r.events.find(is("accountSummary", (id, acct, tag) => acct === "DU1234567" && tag === "NetLiquidation"));
    check(netliq && Number(netliq.args[3]) > 0 && netliq.args[4] === "USD", "no NetLiquidation line for DU1234567");
    check(r.events.some(is("accountSummary", (id, acct, tag, value) => tag === "AccountType" && value === "INDIVIDUAL")),
          "no AccountType line");
    check(r.events.some(is("accountSummary", (id, acct, tag, value, cur) => tag === "UnrealizedPnL" && cur === "BASE")),
          "no ledger line in BASE");

    ib.reqMatchingSymbols(9002, "ac");
    const samples = await r.wait("symbolSamples", is("symbolSamples", (id) => id === 9002));
    const list = samples.args[1];
    check(list.some((d) => d.contract.symbol === "ACME" && d.contract.conId === 265598), "ACME not among the samples");
    check(list.some((d) => d.contract.conId === -1 && d.contract.secType === "BOND"), "no bond placeholder row");

    ib.reqContractDetails(9003, { symbol: "ZURH", secType: SecType.STK, exchange: "SMART", currency: "USD" });
    const details = await r.wait("contractDetails", is("contractDetails", (id) => id === 9003));
    await r.wait("contractDetailsEnd", is("contractDetailsEnd", (id) => id === 9003));
    check(details.args[1].longName === "Zürich Rückversicherung AG" || version < 153,
          `long name ${details.args[1].longName}`);
    check(details.args[1].contract.conId === 13905, "ZURH conId");

    ib.reqContractDetails(9004, { symbol: "NOPE", secType: SecType.STK, exchange: "SMART", currency: "USD" });
    await r.wait("error 200 for an unknown symbol", is("error", (_e, code, id) => code === 200 && id === 9004));

    ib.reqPnL(9005, "DU1234567", "");
    const pnl = await r.wait("pnl", is("pnl", (id) => id === 9005));
    check(typeof pnl.args[1] === "number", "pnl without daily value");
    // One position's P&L: ACME's 100 shares, worth what they are marked at; a contract the
    // account does not hold has no figures.
    ib.reqPnLSingle(9008, "DU1234567", "", 265598);
    const single = await r.wait("pnlSingle", is("pnlSingle", (id) => id === 9008));
    const [, pos, daily, unrealized, realized, value] = single.args;
    check(Number(pos) === 100, `pnlSingle position ${pos}`);
    check(typeof daily === "number" && typeof value === "number" && value > 0, `pnlSingle figures ${single.args}`);
    check(version < 129 || Math.abs(unrealized - (value - 100 * 178.25)) < 0.02, `pnlSingle unrealized ${unrealized}`);
    check(version < 135 || typeof realized === "number", `pnlSingle realized ${realized}`);
    ib.cancelPnLSingle(9008);
    ib.reqPnLSingle(9009, "DU1234567", "", 76792991);
    const none = await r.wait("pnlSingle of INIT", is("pnlSingle", (id) => id === 9009));
    check(Number(none.args[1]) === 0 && !(Math.abs(none.args[5]) < 1e300), `pnlSingle of nothing ${none.args}`);
    ib.cancelPnLSingle(9009);

    // Market data: the kind of data first, then bid and ask with their sizes as TWS ticks them;
    // a cancel ends the line, and a cancel of a line that is not there is error 300.
    ib.reqMarketDataType(1);
    ib.reqMktData(9010, { symbol: "ACME", secType: SecType.STK, exchange: "SMART", currency: "USD" }, "", false, false);
    await r.wait("marketDataType", is("marketDataType", (id, type) => id === 9010 && type === 1));
    const bid = await r.wait("tickPrice bid", is("tickPrice", (id, field, price) => id === 9010 && field === 1 && price > 0));
    await r.wait("tickPrice ask", is("tickPrice", (id, field, price) => id === 9010 && field === 2 && price > 0));
    // The client makes the size callback out of the price tick's size (not for the bid's: it
    // tests the size tick type for truth, and the bid size's is 0).
    await r.wait("tickSize ask size", is("tickSize", (id, field, size) => id === 9010 && field === 3 && size > 0));
    if (version >= 114) await r.wait("tickReqParams", is("tickReqParams", (id) => id === 9010));
    check(bid.args[2] < 1000, `bid ${bid.args[2]} out of the scenario's range`);
    ib.cancelMktData(9010);
    ib.cancelMktData(9011);
    await r.wait("error 300 for a line that is not there", is("error", (_e, code, id) => code === 300 && id === 9011));

    // A market order: filled at once, with an execution and its commission.
    const buyId = next.args[0];
    ib.placeOrder(buyId, { symbol: "ACME", secType: SecType.STK, exchange: "SMART", currency: "USD" },
                  { action: OrderAction.BUY, totalQuantity: 10, orderType: OrderType.MKT, tif: TimeInForce.DAY,
                    account: "DU1234567", transmit: true });
    await r.wait("orderStatus Filled", is("orderStatus", (id, status) => id === buyId && status === "Filled"));
    // The first status comes before the execution: nothing filled yet, all of it remaining.
    const first = r.events.find(is("orderStatus", (id) => id === buyId));
    check(first.args[1] === "PreSubmitted" && Number(first.args[2]) === 0 && Number(first.args[3]) === 10,
          `first orderStatus ${JSON.stringify(first.args.slice(1, 5))}`);
    const exec = await r.wait("execDetails", is("execDetails", (_req, _c, e) => e.orderId === buyId));
    await r.wait("commissionReport", is("commissionReport", (c) => c.execId === exec.args[2].execId));
    const opened = await r.wait("openOrder", is("openOrder", (id) => id === buyId));
    check(opened.args[1].symbol === "ACME" && opened.args[2].totalQuantity === 10, "openOrder content");

    // A resting limit order, then its cancel: Cancelled and error 202.
    const limitId = buyId + 1;
    ib.placeOrder(limitId, { symbol: "GLBX", secType: SecType.STK, exchange: "SMART", currency: "USD" },
                  { action: OrderAction.SELL, totalQuantity: 5, orderType: OrderType.LMT, lmtPrice: 999.5,
                    tif: TimeInForce.GTC, account: "DU1234567", transmit: true });
    await r.wait("orderStatus Submitted", is("orderStatus", (id, status) => id === limitId && status === "Submitted"));
    mark = r.events.length;
    ib.reqAllOpenOrders();
    await r.wait("openOrderEnd", (e) => r.events.indexOf(e) >= mark && e.name === "openOrderEnd");
    check(r.since(mark).some(is("openOrder", (id) => id === limitId)), "the resting order is not among the open orders");
    ib.cancelOrder(limitId);
    await r.wait("orderStatus Cancelled", is("orderStatus", (id, status) => id === limitId && status === "Cancelled"));
    await r.wait("error 202", is("error", (_e, code, id) => code === 202 && id === limitId));

    ib.cancelOrder(999999);
    await r.wait("error 10147", is("error", (_e, code, id) => code === 10147 && id === 999999));
    // A filled order cannot be cancelled: 10148 with its state.
    ib.cancelOrder(buyId);
    await r.wait("error 10148", is("error", (_e, code, id) => code === 10148 && id === buyId));

    // Orders refused by an error notice for their id alone, as TWS refuses many.
    const refusedIds = [limitId + 1, limitId + 2];
    ib.placeOrder(refusedIds[0], { symbol: "NOPE", secType: SecType.STK, exchange: "SMART", currency: "USD" },
                  { action: OrderAction.BUY, totalQuantity: 1, orderType: OrderType.MKT, tif: TimeInForce.DAY,
                    account: "DU1234567", transmit: true });
    await r.wait("error 200 for the order", is("error", (_e, code, id) => code === 200 && id === refusedIds[0]));
    ib.placeOrder(refusedIds[1], { symbol: "ACME", secType: SecType.STK, exchange: "SMART", currency: "USD" },
                  { action: OrderAction.BUY, totalQuantity: 0, orderType: OrderType.MKT, tif: TimeInForce.DAY,
                    account: "DU1234567", transmit: true });
    await r.wait("error 434 for the order", is("error", (_e, code, id) => code === 434 && id === refusedIds[1]));

    // An account switch: the paper account's P&L cancelled, the live one's requested, and its
    // positions and summary among what TWS lists.
    ib.cancelPnL(9005);
    ib.reqPnL(9006, "U7654321", "");
    await r.wait("pnl of the live account", is("pnl", (id) => id === 9006));
    mark = r.events.length;
    ib.reqPositions();
    await r.wait("positionEnd again", (e) => r.events.indexOf(e) >= mark && e.name === "positionEnd");
    ib.cancelPositions();
    check(r.since(mark).some(is("position", (acct, contract) => acct === "U7654321" && contract.symbol === "SOYL")),
          "no SOYL position of U7654321");
    ib.reqAccountSummary(9007, "All", "NetLiquidation");
    await r.wait("accountSummaryEnd of the switch", is("accountSummaryEnd", (id) => id === 9007));
    ib.cancelAccountSummary(9007);
    check(r.events.some(is("accountSummary", (id, acct, tag) => id === 9007 && acct === "U7654321")),
          "no summary line of U7654321");
    ib.cancelPnL(9006);

    mark = r.events.length;
    ib.reqIds(1);
    const again = await r.wait("nextValidId after reqIds", (e) => r.events.indexOf(e) >= mark && e.name === "nextValidId");
    check(again.args[0] === limitId + 3, `nextValidId ${again.args[0]} after orders up to ${limitId + 2}`);

    // A second client with the same id is turned away with 326.
    const twin = new IBApi({ host: "127.0.0.1", port });
    clients.push(twin);
    const tr = new Recorder(twin);
    twin.connect(11);
    await tr.wait("error 326", is("info", (_m, code) => code === 326));
    await tr.wait("disconnect after 326", is("disconnected"));

    await new Promise((res) => setTimeout(res, 300));
    check(!r.events.some(is("disconnected")), "the simulator closed the first connection");
    const faults = fs.readFileSync(logPath, "utf8").split("\n").filter((l) => l.includes('"protocol-fault"'));
    check(faults.length === 0, `the simulator refused requests:\n${faults.join("\n")}`);
    const decodeFaults = r.decodeFaults.concat(tr.decodeFaults);
    check(decodeFaults.length === 0, `the client could not decode:\n${decodeFaults.join("\n")}`);
  } finally {
    for (const c of clients) {
      try { c.disconnect(); } catch (_) { /* already gone */ }
    }
    child.kill("SIGTERM");
    fs.rmSync(logPath, { force: true });
  }
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  let failed = 0;
  for (const version of args.versions) {
    try {
      await session(args, version);
      console.log(`version ${version}: ok`);
    } catch (e) {
      failed++;
      console.log(`version ${version}: FAILED: ${e.message}`);
    }
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
