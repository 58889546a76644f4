// gRPC-Web client methods whose messages are bytes already encoded (or never decoded):
// the suites build and read protobuf by hand, and the daemon relays the bytes unchanged.
class RawMessage {
  constructor(bytes) {
    this.bytes = bytes;
  }
  serializeBinary() {
    return this.bytes;
  }
  static deserializeBinary(bytes) {
    return new RawMessage(bytes);
  }
  toObject() {
    return { bytes: this.bytes };
  }
}

// A method descriptor as @improbable-eng/grpc-web takes it, carrying RawMessage both ways.
function rawMethod(service, name, requestStream, responseStream) {
  return {
    methodName: name,
    service: { serviceName: service },
    requestStream,
    responseStream,
    requestType: RawMessage,
    responseType: RawMessage,
  };
}

module.exports = { RawMessage, rawMethod };
