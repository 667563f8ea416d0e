// What the payment view draws as the order's code: the server's own image
// when it is inline or served over https, else the order's content encoded
// here (level M, 6 px per module, no quiet zone). Nothing else is loaded.
import QRCode from 'qrcode';
import type { Order } from './topUpState';

export type QrSource = { kind: 'image'; src: string } | { kind: 'encode'; text: string } | { kind: 'none' };

export const isHttps = (value: string) => /^https:\/\//i.test(value);

export function qrSourceOf(order: Order): QrSource {
  const image = order.qrCodeImage?.trim() ?? '';
  if (image.startsWith('data:image/') || isHttps(image)) return { kind: 'image', src: image };
  const text = order.qrCodeContent?.trim() || order.payUrl?.trim() || '';
  return text ? { kind: 'encode', text } : { kind: 'none' };
}

export const encodeQr = (text: string): Promise<string> =>
  QRCode.toDataURL(text, { errorCorrectionLevel: 'M', margin: 0, scale: 6 });

// The address "Open in Alipay" opens, only when it is https.
export function alipayAddressOf(order: Order): string | undefined {
  const url = order.payUrl?.trim() ?? '';
  return isHttps(url) ? url : undefined;
}
