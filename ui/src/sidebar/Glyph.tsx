// Line glyphs of the workspace frame and of the category icons, drawn as React elements and
// hidden from assistive technology (the text beside them carries the meaning).
import { LineIcon } from '../components/Icon';

const GLYPHS = {
  // category icons
  globe: 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18M3 12h18M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18',
  server: 'M4 4h16v6H4zM4 14h16v6H4zM8 7h.01M8 17h.01',
  database: 'M4 6c0-4 16-4 16 0v12c0 4-16 4-16 0zM4 6c0 4 16 4 16 0M4 12c0 4 16 4 16 0',
  wallet: 'M3 7h16v13H3zM3 7l12-4v4M15 13h4',
  exchange: 'M4 8h14l-4-4M20 16H6l4 4',
  'id-card': 'M3 5h18v14H3zM7 10h.01M11 9h6M11 13h6M6 15h4',
  building: 'M5 21V3h10v18M15 9h4v12M3 21h18M8 7h4M8 11h4M8 15h4',
  user: 'M12 3a4 4 0 1 0 0 8a4 4 0 1 0 0-8M4 21c0-4 4-7 8-7s8 3 8 7',
  key: 'M7 11a4 4 0 1 0 0 8a4 4 0 1 0 0-8M10 13l10-10M16 7l3 3',
  'file-text': 'M6 3h9l4 4v14H6zM9 12h7M9 16h7M9 8h3',
  folder: 'M3 6h6l2 2h10v11H3z',
  shield: 'M12 3l8 3v6c0 5-4 8-8 9c-4-1-8-4-8-9V6z',
  'credit-card': 'M3 6h18v12H3zM3 10h18M7 15h4',
  wifi: 'M2 9c6-5 14-5 20 0M5 13c4-3 10-3 14 0M8 17c2-2 6-2 8 0M12 20h.01',
  terminal: 'M4 5h16v14H4zM7 10l3 2-3 2M12 15h5',
  cloud: 'M7 18a5 5 0 1 1 1-9.9A6 6 0 0 1 19 10a4 4 0 0 1 0 8z',
  tag: 'M3 12V3h9l9 9-9 9zM8 8h.01',
  'key-file': 'M6 3h9l4 4v14H6zM11 12a2 2 0 1 0 0 4a2 2 0 1 0 0-4M13 14h4M16 14v2',
  // frame
  boxes: 'M3 3h8v8H3zM13 3h8v8h-8zM3 13h8v8H3zM13 13h8v8h-8z',
  wrench: 'M14 6a4 4 0 0 0 5 5l-9 9a2 2 0 0 1-3-3l9-9a4 4 0 0 0-2-2',
  grip: 'M9 5h.01M15 5h.01M9 12h.01M15 12h.01M9 19h.01M15 19h.01',
  pencil: 'M4 20l1-5L16 4l4 4L9 19zM14 6l4 4',
  trash: 'M4 7h16M9 7V4h6v3M6 7l1 14h10l1-14',
  search: 'M10 4a6 6 0 1 0 0 12a6 6 0 1 0 0-12M15 15l6 6',
  sliders: 'M4 6h10M18 6h2M4 12h4M12 12h8M4 18h12M20 18h0M14 4v4M8 10v4M16 16v4',
  plus: 'M12 5v14M5 12h14',
  pulse: 'M3 12h4l3-7 4 14 3-7h4',
  sparkle: 'M12 3l2 6 6 2-6 2-2 6-2-6-6-2 6-2z',
  star: 'M12 3l3 6 6 1-4.5 4 1 6.5L12 17l-5.5 3.5 1-6.5L3 10l6-1z',
  clock: 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18M12 7v5l3 3',
  bell: 'M6 16V11a6 6 0 0 1 12 0v5l2 2H4zM10 21h4',
  layout: 'M3 4h18v16H3zM3 9h18M9 9v11',
  gear: 'M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6M12 2v3M12 19v3M2 12h3M19 12h3M5 5l2 2M17 17l2 2M5 19l2-2M17 7l2-2',
  lock: 'M6 11h12v10H6zM8 11V7a4 4 0 0 1 8 0v4',
  disk: 'M5 3h11l3 3v15H5zM8 3v6h8V3M8 21v-7h8v7',
  archive: 'M3 4h18v4H3zM5 8v12h14V8M10 12h4',
  list: 'M8 6h13M8 12h13M8 18h13M3 6h.01M3 12h.01M3 18h.01',
  help: 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18M9.5 9a2.5 2.5 0 1 1 3.5 2.3c-.7.4-1 1-1 1.7M12 17h.01',
  drafts: 'M6 3h9l4 4v5M6 3v18h6M15 21l6-6-2-2-6 6v2z',
  close: 'M6 6l12 12M18 6L6 18',
} as const;

export type GlyphName = keyof typeof GLYPHS;

export function Glyph({ name, className }: { name: GlyphName; className?: string }) {
  return <LineIcon d={GLYPHS[name]} name={name} className={['glyph', className].filter(Boolean).join(' ')} />;
}
