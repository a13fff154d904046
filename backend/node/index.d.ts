// Types of the vexu backend kit (index.js).
/// <reference types="node" />
import type { AddressInfo } from "node:net";

export const RECORD_END: 8;
export const RECORD_TEXT: 10;
export const RECORD_BINARY: 11;
export const MAX_HEADER_TEXT: 512;
export const MAX_PAYLOAD: number;
export const MAX_ADDRESS: 15;
/** A pending count above every maxpending but the default: the gateway answers busy. */
export const BUSY: 0x7fffffff;

/** A payload that is not what a gateway sends, or an answer it would garble. */
export class ProtocolError extends Error {}

/** One forwarded request, taken apart. Texts are decoded from UTF-8; raw keeps the bytes. */
export class Request {
  /** The value of the form's leading name= field. */
  readonly server: string;
  /** The fields after it, in order, repeats kept. */
  readonly fields: [string, string][];
  /** As the web server saw it; "" when unknown. */
  readonly clientAddress: string;
  /** The whole decoded form text, & and = intact. */
  readonly query: string;
  readonly raw: {
    server: Buffer;
    fields: [Buffer, Buffer][];
    clientAddress: Buffer;
    query: Buffer;
  };
  /** The value of the first field of that name. */
  field(name: string): string | undefined;
  /** Every value of fields of that name, in order. */
  values(name: string): string[];
}

/** Takes a request payload apart, reading it from its end; throws ProtocolError. */
export function parseRequest(payload: Buffer | string): Request;
/** The payload a gateway sends for a decoded form text; throws ProtocolError. */
export function buildPayload(query: Buffer | string, clientAddress?: Buffer | string): Buffer;
export function pendingCount(count: number): Buffer;
/** Throws ProtocolError for data holding a NUL byte. */
export function textRecord(data: Buffer | string): Buffer;
export function binaryRecord(data: Buffer | string): Buffer;
export function endRecord(): Buffer;

export interface AnswerOptions {
  /** 404, or "404 Not Here"; 200 to 599. */
  status?: number | string;
  headers?: Record<string, string> | Map<string, string> | [string, string][];
}

/** An answer: header text in its own record, then the body records, then the end. */
export class Answer {
  /** contentType null leaves Content-Type out; throws ProtocolError for header text the gateway would garble. */
  constructor(contentType?: string | null, options?: AnswerOptions);
  readonly headerText: Buffer;
  /** Appends body text (no NUL bytes). */
  text(data: Buffer | string): this;
  /** Appends body bytes, any bytes. */
  binary(data: Buffer | string): this;
  encode(): Buffer;
}

export type Handler = (request: Request) => Answer | Buffer | Promise<Answer | Buffer>;

export interface BackendOptions {
  /** What each exchange reports first; by default the requests in flight. */
  pending?: number | (() => number) | null;
  /** Milliseconds a connection may make no progress. */
  timeout?: number;
  maxConnections?: number;
  /** The answer to a request that cannot be parsed. */
  badRequest?: ((reason: string) => Answer) | null;
  onError?: (error: unknown, request: Request) => void;
}

export class Backend {
  constructor(handler: Handler, options?: BackendOptions);
  handler: Handler;
  pending: number | (() => number) | null;
  readonly inFlight: number;
  currentPending(): number;
  /** Listens; port 0 picks a free one. */
  listen(port?: number, host?: string): Promise<AddressInfo>;
  /** Stops listening; resolves once the connections in progress are done. */
  close(): Promise<void>;
}
