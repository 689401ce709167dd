// Reading a screenshot of the page: PNG decoding (8-bit RGB or RGBA, as ImageMagick's PNG24
// and PNG32 write it) and the sidebar as it is drawn, which tells the view on show without
// reading any text.
import {readFileSync} from 'node:fs';
import {inflateSync} from 'node:zlib';

// {width, height, channels, pixels} of an 8-bit, non-interlaced RGB or RGBA PNG file.
export function readPNG(path) {
  const bytes = readFileSync(path);
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (!bytes.subarray(0, 8).equals(signature)) throw new Error(`${path} is not a PNG file`);
  let header;
  const data = [];
  for (let at = 8; at + 8 <= bytes.length;) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') header = body;
    else if (type === 'IDAT') data.push(body);
    else if (type === 'IEND') break;
    at += 12 + length;
  }
  if (!header) throw new Error(`${path} has no IHDR chunk`);
  const width = header.readUInt32BE(0);
  const height = header.readUInt32BE(4);
  const [depth, colorType, , , interlace] = header.subarray(8, 13);
  const channels = {2: 3, 6: 4}[colorType];
  if (depth !== 8 || !channels || interlace !== 0) {
    throw new Error(`${path}: only 8-bit RGB or RGBA without interlacing is read (depth ${depth}, colour type ${colorType}, interlace ${interlace})`);
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  if (raw.length !== height * (stride + 1)) throw new Error(`${path}: image data of ${raw.length} bytes for ${width}x${height}`);
  const pixels = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = y * stride;
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? pixels[out + i - channels] : 0;
      const b = y > 0 ? pixels[out - stride + i] : 0;
      const c = y > 0 && i >= channels ? pixels[out - stride + i - channels] : 0;
      let predicted;
      switch (filter) {
        case 0: predicted = 0; break;
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) >> 1; break;
        case 4: {
          const p = a + b - c;
          const pa = Math.abs(p - a);
          const pb = Math.abs(p - b);
          const pc = Math.abs(p - c);
          predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: throw new Error(`${path}: unknown row filter ${filter} in row ${y}`);
      }
      pixels[out + i] = (line[i] + predicted) & 0xff;
    }
  }
  return {width, height, channels, pixels};
}

// The dark theme's colours the sidebar is drawn with (the page's style sheet): the sidebar
// itself, and the active entry's soft accent (13 % of the accent) laid over it.
const kSidebarColour = [14, 21, 32];
const kActiveEntryColour = [23, 46, 53];
const kSidebarWidth = 220;
const kSidebarPadding = 14;

function near(image, x, y, colour, tolerance) {
  const at = (y * image.width + x) * image.channels;
  for (let i = 0; i < 3; i++) {
    if (Math.abs(image.pixels[at + i] - colour[i]) > tolerance) return false;
  }
  return true;
}

// The sidebar of the page drawn in `region` ({x, y, width, height}: the window's inside, in
// the screenshot's pixels, at a scale of one): {drawn: false, reason} when no sidebar is
// there (a blank window, another page, a light theme), else {drawn: true, entries, active},
// the entries below the brand from the top (the navigation first: Search, Downloads, ...,
// then the foot) with their rows, and the index of the one entry drawn active (-1 when none
// or several are).
export function readSidebar(image, region) {
  if (region.x < 0 || region.y < 0 || region.x + region.width > image.width || region.y + region.height > image.height) {
    throw new Error(`region ${JSON.stringify(region)} lies outside the ${image.width}x${image.height} screenshot`);
  }
  if (region.width <= kSidebarWidth * 2) return {drawn: false, reason: `the window is only ${region.width} pixels wide`};

  // The sidebar's left padding is bare sidebar colour from top to bottom.
  let bare = 0;
  for (let y = region.y; y < region.y + region.height; y++) bare += near(image, region.x + 4, y, kSidebarColour, 3) ? 1 : 0;
  if (bare < region.height * 0.95) {
    return {drawn: false, reason: `the sidebar's colour fills only ${bare} of ${region.height} rows at its left edge`};
  }

  // Rows across the entries' width: bare (sidebar colour only) or not; runs of rows that are
  // not bare are the sidebar's blocks (the brand, each entry's line, the foot's lines).
  const left = region.x + kSidebarPadding;
  const right = region.x + kSidebarWidth - kSidebarPadding;
  const blocks = [];
  let block = null;
  for (let y = region.y; y < region.y + region.height; y++) {
    let other = 0;
    let active = 0;
    for (let x = left; x < right; x++) {
      if (!near(image, x, y, kSidebarColour, 3)) other++;
      if (near(image, x, y, kActiveEntryColour, 6)) active++;
    }
    if (other === 0) {
      block = null;
      continue;
    }
    if (!block) {
      block = {top: y - region.y, bottom: y - region.y, activeRows: 0};
      blocks.push(block);
    }
    block.bottom = y - region.y;
    if (active >= (right - left) / 2) block.activeRows++;
  }
  if (blocks.length < 2) return {drawn: false, reason: `the sidebar holds ${blocks.length} blocks`};
  const entries = blocks.slice(1).map(({top, bottom, activeRows}) => ({top, bottom, highlighted: activeRows >= 10}));
  const highlighted = entries.flatMap((entry, index) => (entry.highlighted ? [index] : []));
  return {drawn: true, entries, active: highlighted.length === 1 ? highlighted[0] : -1};
}
