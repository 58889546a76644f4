// Protocol Buffers binary forms of the two messages of the portal's RegisterOrbel method
// (package orbelproxy in portal_v1/pb/proxy.proto), and the permission list in the JSON form
// the portal reads from request metadata. Written by hand so that the package needs no
// generated code and no protobuf runtime.

const kWireVarint = 0;
const kWire64Bit = 1;
const kWireLengthDelimited = 2;
const kWire32Bit = 5;

const utf8 = new TextEncoder();

class Writer {
  constructor() {
    this.bytes = [];
  }

  varint(value) {
    let rest = value >>> 0;
    while (rest > 0x7f) {
      this.bytes.push((rest & 0x7f) | 0x80);
      rest >>>= 7;
    }
    this.bytes.push(rest);
  }

  tag(field, wireType) {
    this.varint((field << 3) | wireType);
  }

  lengthDelimited(field, payload) {
    this.tag(field, kWireLengthDelimited);
    this.varint(payload.length);
    for (const byte of payload) this.bytes.push(byte);
  }

  // Proto3 fields with implicit presence: an empty text is not written.
  string(field, text) {
    if (text) this.lengthDelimited(field, utf8.encode(String(text)));
  }

  message(field, writer) {
    this.lengthDelimited(field, writer.finish());
  }

  finish() {
    return Uint8Array.from(this.bytes);
  }
}

// A permission is either a name, or an object with type and value. A name "TYPE=VALUE"
// stands for {type: TYPE, value: VALUE} (the index file lists names only, and "debug=on"
// is how it turns an orbel's debug output on); any other name stands for
// {type: name, value: ""}.
export function normalizePermissions(permissions) {
  return (permissions || []).map((permission) => {
    if (typeof permission !== 'string') {
      return { type: String(permission.type ?? ''), value: String(permission.value ?? '') };
    }
    const equals = permission.indexOf('=');
    return equals < 0
      ? { type: permission, value: '' }
      : { type: permission.slice(0, equals), value: permission.slice(equals + 1) };
  });
}

// The value of the x-orbel-app-permissions metadata key.
export function permissionsHeader(permissions) {
  return JSON.stringify(normalizePermissions(permissions));
}

// AppLaunchInfo: namespace = 1, name = 2, programs = 4 (map<string, Program>),
// permissions = 5 (repeated Permission). Program: path = 1, hash = 2.
// Permission: type = 1, value = 2.
export function encodeAppLaunchInfo({ namespace, name, programs, permissions }) {
  const out = new Writer();
  out.string(1, namespace);
  out.string(2, name);
  for (const platform of Object.keys(programs || {}).sort()) {
    const program = programs[platform] || {};
    const value = new Writer();
    value.string(1, program.path);
    value.string(2, program.hash);
    // Map entries always carry their key and value.
    const entry = new Writer();
    entry.lengthDelimited(1, utf8.encode(platform));
    entry.message(2, value);
    out.message(4, entry);
  }
  for (const permission of normalizePermissions(permissions)) {
    const item = new Writer();
    item.string(1, permission.type);
    item.string(2, permission.value);
    out.message(5, item);
  }
  return out.finish();
}

// AppRuntimeInfo: running = 1 (bool). Unknown fields are skipped.
export function decodeAppRuntimeInfo(bytes) {
  const info = { running: false };
  let at = 0;
  const varint = () => {
    let value = 0;
    for (let shift = 0; ; shift += 7) {
      if (at >= bytes.length) throw new Error('truncated AppRuntimeInfo');
      const byte = bytes[at++];
      if (shift < 32) value |= (byte & 0x7f) << shift;
      if ((byte & 0x80) === 0) return value >>> 0;
    }
  };
  while (at < bytes.length) {
    const key = varint();
    const field = key >>> 3;
    switch (key & 7) {
      case kWireVarint: {
        const value = varint();
        if (field === 1) info.running = value !== 0;
        break;
      }
      case kWire64Bit:
        at += 8;
        break;
      case kWireLengthDelimited: {
        const length = varint();
        at += length;
        break;
      }
      case kWire32Bit:
        at += 4;
        break;
      default:
        throw new Error(`unsupported wire type in AppRuntimeInfo: ${key & 7}`);
    }
  }
  if (at > bytes.length) throw new Error('truncated AppRuntimeInfo');
  return info;
}
