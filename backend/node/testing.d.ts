// Types of the vexu backend kit's test client (testing.js).
/// <reference types="node" />
import type { Backend, Handler } from "./index.js";

/** The form text after the gateway's URL-decoding. */
export function decodeForm(form: Buffer | string): Buffer;
/** The payload length and payload the gateway sends; throws ProtocolError for a form it answers 400. */
export function gatewayRequest(form: Buffer | string, clientAddress?: string): Buffer;

/** The body of a page the gateway answers itself: the text inside the module's HTML frame. */
export function gatewayPage(text: Buffer | string): Buffer;
/** The header fields and body of the web server's own error page for a status. */
export function hostErrorPage(status: number): { fields: [string, string][]; body: Buffer };

export type Outcome = "relayed" | "busy" | "failed" | "refused" | "status-refused";

/** What a backend sent in one exchange, as the gateway read it. */
export interface Exchange {
  pending: number | null;
  records: [number, Buffer][];
  how: "end" | "busy" | "closed" | "timeout" | "bad-record";
}

/** The client's answer. */
export class Relayed {
  readonly status: number;
  readonly fields: [string, string][];
  readonly body: Buffer;
  readonly outcome: Outcome;
  readonly reason: string;
  /** What the web server dropped from the header text. */
  readonly notes: string[];
  header(name: string): string | undefined;
  readonly text: string;
}

export interface ServerSettings {
  /** Milliseconds for the whole exchange. */
  timeout?: number;
  maxpending?: number;
  message?: string;
}

export function relay(exchange: Exchange, settings?: { maxpending?: number; message?: string }): Relayed;

export class Gateway {
  constructor(backend: Backend | Handler | { host: string; port: number }, settings?: ServerSettings);
  get(form: Buffer | string, clientAddress?: string): Promise<Relayed>;
  exchange(request: Buffer): Promise<Exchange>;
}
