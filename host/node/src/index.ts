export { startService, HostEndpoint, StartError, freshEndpointPath } from './endpoint.js';
export type { AcceptOptions, StartOptions } from './endpoint.js';
export { ServiceHost, ServiceError, TimeoutError, GREETING } from './host.js';
export type { ServiceHostEvents, ServiceHostOptions } from './host.js';
export { Link, LinkError, CANCELLED_BY_RESET } from './link.js';
export type { LinkNotice, ResetCause } from './link.js';
export { ServiceProcess, describeExit } from './process.js';
export type { ServiceExit, SpawnOptions } from './process.js';
export {
  ErrorCode,
  FrameReader,
  MAX_FRAME,
  MAX_SEND_PAYLOAD,
  RESET_CONFIRM,
  RESET_CONFIRM_BYTES,
  errorName,
  errorPacket,
  frame,
  protocolMessage,
} from './frames.js';
export type { ErrorName, ReaderEvent } from './frames.js';
export { ContentType, MessageType, HEADER_SIZE, decodeMessage, idBytes, idText } from './messages.js';
export type { Content, JsonValue, RpcMessage } from './messages.js';
export { crc32 } from './crc32.js';
export type * from './types.js';
