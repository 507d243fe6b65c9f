// Pictures of journaled documents (receipts and reports) through GetDocumentImage, shown
// from blob URLs; each container keeps only its latest picture alive.

import { picture } from './api.js';
import { clear, errorBox, h } from './ui.js';

const shown = new WeakMap();

export async function showPicture(container, ofdId, shift, document, alt) {
  const old = shown.get(container);
  if (old) URL.revokeObjectURL(old);
  shown.delete(container);
  clear(container).append(h('p', { class: 'loading', text: 'Drawing the picture…' }));
  try {
    const blob = await picture('GetDocumentImage', {
      kkm_ofd_id: ofdId,
      fr_shift_number: shift,
      shift_document_number: document,
      is_original: true,
    });
    const url = URL.createObjectURL(blob);
    shown.set(container, url);
    clear(container).append(h('figure', { class: 'picture' },
      h('img', { src: url, alt }),
      h('figcaption', {},
        h('a', { href: url, download: `document-${shift}-${document}.png`,
          text: 'Save the picture' }))));
  } catch (e) {
    clear(container).append(errorBox(e));
  }
}
